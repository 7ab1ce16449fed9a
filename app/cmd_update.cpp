#include "app/commands.hpp"
#include "app/updater.hpp"

namespace hal::app {

void register_update_commands(Dispatcher& d, rt::Runtime& runtime) {
  d.add<>("update_check", Exec::Task, {}, [&runtime]() -> rt::Task<Reply> {
    auto info = co_await runtime.run_blocking([] { return check_for_update(update_feed_url(), kAppVersion); });
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return reply_record(*info);
  });
}

}  // namespace hal::app
