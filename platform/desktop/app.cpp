/*
 * Prepares the texts of refused commands and the private data folder, and passes the calls made on
 * App to the Window it owns. Handlers and steps are moved into that window's fields, where run()
 * takes over. Only emit() goes through the main loop's queue, so it returns before the event is
 * sent.
 */
#include "platform/desktop/app.hpp"

#include "platform/desktop/window.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hal::desktop {

std::vector<std::string> default_capability() {
  return {
      "plugin:app|version",
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      "plugin:clipboard-manager|write_secret",
      "plugin:dialog|message",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:path|resolve_directory",
      "plugin:window|set_language",
  };
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::unexpected(std::string("unknown path"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  // The identifier must be one plain folder name. Joining an absolute path would replace the base
  // altogether, and ".." would climb out of it.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..") {
    return std::unexpected("unknown path");
  }
  const auto dir = base / identifier;
  // Each missing folder on the way is made private to the user, as the XDG base directories ask.
  std::filesystem::path partial;
  // The path grows by one part per turn: "/home/u/.local" tries "/", "/home", "/home/u", then the
  // whole. A part that exists gives EEXIST and is passed over with its mode unchanged.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + partial.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the result has to be
  // checked as a folder.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected("not a folder: " + dir.string());
  return dir;
}

App::App(AppConfig config) : window_(std::make_unique<detail::Window>(*this, std::move(config))) {}

// Defined here because destroying the unique_ptr needs the complete Window type, which the public
// header only declares.
App::~App() = default;

bool App::command(std::string name, CommandHandler handler) {
  // An empty handler is turned away now, since calling an empty std::function later would throw.
  // For a repeated name, emplace keeps the first handler and reports false.
  if (name.starts_with("plugin:") || !handler) return false;
  return window_->commands.emplace(std::move(name), std::move(handler)).second;
}

void App::fallback(FallbackHandler handler) { window_->fallback = std::move(handler); }

void App::setup(SetupStep step) { window_->setup = std::move(step); }
void App::before_exit(std::function<void()> step) { window_->before_exit.push_back(std::move(step)); }
void App::page_lost(std::function<void()> step) { window_->page_lost.push_back(std::move(step)); }

void App::emit(std::string_view event, std::string payload) const {
  // The event name is copied because the caller's view may be gone when the main loop runs this.
  // The window pointer owns nothing, so the window must still exist by then.
  detail::post_to_main([window = window_.get(), event = std::string(event), payload = std::move(payload)] {
    window->emit(event, payload);
  });
}

const AppConfig& App::config() const { return window_->config; }

const std::filesystem::path& App::data_dir() const { return window_->data_dir; }

void App::run(int argc, char** argv) { window_->run(argc, argv); }

}  // namespace hal::desktop
