#include "app/start.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/helper_guard.hpp"
#include "app/updater.hpp"
#include "core/log/log.hpp"
#include "core/runtime/umask.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/policy.hpp"

namespace hal::app {
namespace {

// A request's answer, through the window's responder.
class WindowResponder final : public Responder {
 public:
  explicit WindowResponder(desktop::Responder r) : r_(std::move(r)) {}
  void resolve(std::string json) override { r_.resolve(std::move(json)); }
  void reject(std::string json) override { r_.reject(std::move(json)); }

 private:
  desktop::Responder r_;
};

// A per-call channel of the page, as the sessions see it. Its flow reads the window's count of unconsumed
// bytes, is woken by the page's acknowledgements and closes when the page goes away.
class WindowChannel final : public session::Channel {
 public:
  explicit WindowChannel(desktop::Channel c)
      : c_(std::move(c)), flow_(std::make_shared<session::Flow>([c = c_] { return c.undelivered(); })) {
    std::weak_ptr<session::Flow> weak = flow_;
    c_.on_acknowledged([weak] {
      if (auto f = weak.lock()) f->wake();
    });
    c_.on_close([weak] {
      if (auto f = weak.lock()) f->close();
    });
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) override { return c_.send_bytes(bytes); }
  bool send_json(std::string json) override { return c_.send_json(json); }
  session::FlowPtr flow() override { return flow_; }

 private:
  desktop::Channel c_;
  session::FlowPtr flow_;
};

// What a start that a data file stopped tells the user: the code and the path, and what to do about it.
std::string start_failure_text(const Error& error) {
  std::string text = error.display();
  const UserError* user = error.as_user();
  if (user != nullptr && user->params().contains("path")) {
    text +=
        "\n\nHalcyra has left this file as it is. To start, move it out of the data folder, or put a good copy "
        "from a backup in its place. What it held can then be brought back by restoring a vault backup.";
  }
  return text;
}

}  // namespace

int run(int argc, char** argv, const desktop::AssetTable& assets) {
  start_helper_guard();
  rt::make_created_files_private();
  if (auto installed = log::install_subscriber(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  const bool automation = std::any_of(argv, argv + argc,
                                      [](const char* arg) { return std::string_view(arg) == "--automation"; });

  desktop::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.version = std::string(kAppVersion);
  config.window.title = std::string(kTitle);
  config.assets = &assets;
  config.content_security_policy = desktop::content_security_policy(kContentSecurityPolicy, assets.script_hashes);
  static desktop::App window(std::move(config));

  // Made by the setup step and never destroyed: the window's loop ends the process without returning. The
  // window runs no command and no before-exit step until the step has finished (after it, on the main thread).
  static std::unique_ptr<Application> application;
  window.setup([automation](desktop::App& app) -> std::expected<void, std::string> {
    auto built = Application::create({
        .data_dir = app.data_dir(),
        .emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); },
        .update_https = update_https_options(automation),
    });
    if (!built) return std::unexpected(start_failure_text(built.error()));
    application = std::move(*built);
    application->start_mcp();
    return {};
  });
  // The last seconds of every open log reach their files before the process ends.
  window.before_exit([] { application->flush_logs_before_exit(); });
  // The page's web process ended: the sessions it showed end now, cleanly, rather than at their next event. The
  // page that loads again starts with none.
  window.page_lost([] {
    if (application) (void)application->sessions->close_all();
  });

  // Every name that is not a command of the window itself goes to the command table.
  window.fallback([](const std::string& name, nlohmann::ordered_json& args, desktop::Responder& responder) {
    auto r = std::make_shared<WindowResponder>(responder);
    Request req{name, std::move(args), r, [responder](const json::Value& reference) -> ChannelLookup::Resolved {
                  auto ch = responder.channel(reference);
                  if (!ch) return std::unexpected(std::move(ch.error()));
                  return std::make_shared<WindowChannel>(std::move(*ch));
                }};
    return application->dispatcher().handle(std::move(req));
  });

  window.run(argc, argv);
}

}  // namespace hal::app
