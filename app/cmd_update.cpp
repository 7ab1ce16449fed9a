#include "app/commands.hpp"
#include "app/updater.hpp"
#include "platform/desktop/opener.hpp"

#include <memory>
#include <string>

namespace hal::app {

void register_update_commands(Dispatcher& d, rt::Runtime& runtime) { register_update_commands(d, runtime, {}); }

// The work handed to the blocking pool captures only pointers to the coroutine's own locals: the pool's lambda
// is moved into a coroutine of its own, and whatever it owned would be destroyed there twice.
void register_update_commands(Dispatcher& d, rt::Runtime& runtime, HttpsOptions https) {
  auto settings = std::make_shared<const HttpsOptions>(std::move(https));
  d.add<>("update_check", Exec::Task, {}, [&runtime, settings]() -> rt::Task<Reply> {
    const std::shared_ptr<const HttpsOptions> held = settings;
    const HttpsOptions* options = held.get();
    auto info = co_await runtime.run_blocking(
        [options] { return check_for_update(update_feed_url(), kAppVersion, *options); });
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return reply_record(*info);
  });
  // Opens the site's download page in the default browser. The address is built here from the feed's host;
  // the page names only the page and the language.
  d.add<std::string, std::string>("update_open_page", Exec::Task, {"page", "lang"},
                                  [&runtime](std::string page, std::string lang) -> rt::Task<Reply> {
                                    auto url = site_page_url(update_feed_url(), page, lang);
                                    if (!url) co_return std::unexpected(std::move(url.error()));
                                    const std::string address = std::move(*url);
                                    const std::string* where = &address;
                                    auto opened = co_await runtime.run_blocking(
                                        [where] { return desktop::open_web_url(*where); });
                                    if (!opened) co_return std::unexpected(Error::message(opened.error()));
                                    co_return reply_null();
                                  });
}

}  // namespace hal::app
