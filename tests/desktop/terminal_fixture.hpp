#pragma once
// The fixture of the terminal tests in the real window: a private sshd, the page ready with an open vault, and
// helpers that save connections, open tabs, type into the visible terminal and read its text.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/sshd.hpp"

namespace hal::testing {

inline constexpr const char* kEnter = "\xee\x80\x87";  // WebDriver's Enter key

class TerminalWindow : public WindowTest {
 protected:
  using json = nlohmann::json;
  TerminalWindow() : WindowTest(HALCYRA_APP) {}

  // What a test sets up before the window starts (its environment, its XDG folders).
  virtual void before_open() {}

  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The server is running since its construction.
    before_open();
    if (HasFatalFailure()) return;
    open_with_vault();
  }

  // Saves an SSH connection to the test sshd (or another port) with the test user's password in the vault.
  json save_connection(const std::string& id, std::uint16_t port, const std::string& name = "test sshd") {
    json connection = {{"id", id},
                       {"folderId", nullptr},
                       {"name", name},
                       {"protocol", "ssh"},
                       {"host", "127.0.0.1"},
                       {"port", port},
                       {"username", hal::ssh::test::kUser}};
    return save_with_secret(connection, hal::ssh::test::kPassword);
  }

  // The tab's terminal text (the whole buffer, lines joined by "\n").
  std::string text(int tab) {
    json lines = run("return window.__HALCYRA_TEST__.lines(" + std::to_string(tab) + ");");
    std::string out;
    if (!lines.is_array()) return out;
    for (const auto& line : lines) out += line.get<std::string>() + "\n";
    return out;
  }

  // Waits until the tab's text holds `needle` `times` times; the text at the end. Each script waits at most
  // 5 s (the driver's script timeout is longer), the whole wait `seconds`.
  std::string wait_for(int tab, const std::string& needle, int seconds = 20, int times = 1, int last = 0) {
    const std::string which = std::to_string(tab) + (last > 0 ? ", " + std::to_string(last) : std::string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    do {
      json found = run("const needle = " + json(needle).dump() +
                       ";\nlet text = '';\nfor (let i = 0; i < 100; i++) {\n" +
                       "  text = (window.__HALCYRA_TEST__.lines(" + which + ") || []).join('\\n');\n" +
                       "  if (text.split(needle).length - 1 >= " + std::to_string(times) +
                       ") return {done: true, text};\n" + "  await sleep(50);\n}\nreturn {done: false, text};");
      if (!found.is_object()) return text;
      text = found["text"].get<std::string>();
      if (found["done"] == true) return text;
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
  }

  // The reply of an open may follow its first output (the prompt): typing waits until the tab has its session.
  void wait_session(int tab) {
    json id = run("const t = window.__HALCYRA_TEST__.tabs.tabs[" + std::to_string(tab) +
                  "];\n"
                  "for (let i = 0; i < 400 && !t.session.target().sessionId; i++) await sleep(25);\n"
                  "return t.session.target().sessionId;");
    ASSERT_TRUE(id.is_string()) << id.dump();
  }

  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  // Types into the active tab's terminal as a user would: WebDriver key input into the widget's text area.
  void type(const std::string& keys) {
    json find = {{"using", "css selector"}, {"value", ".view:not([hidden]) .xterm-helper-textarea"}};
    auto element = desktop->command("POST", "/element", &find);
    ASSERT_TRUE(element.has_value()) << element.error();
    const std::string id = element->begin().value().get<std::string>();
    json keys_body = {{"text", keys}};
    auto typed = desktop->command("POST", "/element/" + id + "/value", &keys_body);
    ASSERT_TRUE(typed.has_value()) << typed.error();
  }

  // A picture of the window for a look by eye (not compared).
  void screenshot(const std::string& name) {
    auto shot = desktop->command("GET", "/screenshot");
    if (!shot || !shot->is_string()) return;
    gsize size = 0;
    guchar* png = g_base64_decode(shot->get<std::string>().c_str(), &size);
    std::ofstream("/tmp/halcyra-" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
  }

  void activate(int tab) {
    run("window.__HALCYRA_TEST__.tabs.tabs[" + std::to_string(tab) + "].button.click(); return 1;");
  }

  hal::ssh::test::Sshd sshd;
};

}  // namespace hal::testing
