#include "app/commands.hpp"
#include "app/updater.hpp"
#include "platform/desktop/opener.hpp"

namespace hal::app {

void register_update_commands(Dispatcher& d, rt::Runtime& runtime) { register_update_commands(d, runtime, {}); }

void register_update_commands(Dispatcher& d, rt::Runtime& runtime, HttpsOptions https) {
  d.add<>("update_check", Exec::Task, {}, [&runtime, https]() -> rt::Task<Reply> {
    auto info = co_await runtime.run_blocking([https] { return check_for_update(update_feed_url(), kAppVersion, https); });
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return reply_record(*info);
  });
  // Opens the site's download page in the default browser. The address is built here from the feed's host;
  // the page names only the page and the language.
  d.add<std::string, std::string>("update_open_page", Exec::Task, {"page", "lang"},
                                  [&runtime](std::string page, std::string lang) -> rt::Task<Reply> {
                                    auto url = site_page_url(update_feed_url(), page, lang);
                                    if (!url) co_return std::unexpected(std::move(url.error()));
                                    auto opened = co_await runtime.run_blocking(
                                        [address = std::move(*url)] { return desktop::open_web_url(address); });
                                    if (!opened) co_return std::unexpected(Error::message(opened.error()));
                                    co_return reply_null();
                                  });
}

}  // namespace hal::app
