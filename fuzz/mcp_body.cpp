// Fuzzes the MCP endpoint's POST handler with arbitrary bodies. The first byte picks the content type (two
// bits), whether an allowed Origin is sent, whether the right token is and whether the Host is the server's. The
// server's state has no session open and the approval mode "auto", so nothing waits. Every answer must be one of the
// endpoint's statuses, and every 200 body one JSON text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/application.hpp"
#include "app/mcp/mcp.hpp"
#include "core/copilot/state.hpp"
#include "core/model/json_reader.hpp"

namespace {

struct World {
  World() {
    dir = std::filesystem::temp_directory_path() / ("halcyra-fuzz-mcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    static std::filesystem::path removed_at_exit;
    removed_at_exit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    auto built = hal::app::Application::create(
        {.data_dir = dir, .kdf = hal::vault::KdfParams{64, 1, 1}, .workers = 2, .blocking = 2});
    if (!built) std::abort();
    application = std::move(*built);
    app().state->update([](hal::model::Settings& s) {
      s.approval = hal::model::ApprovalMode::Auto;
      return 0;
    });
    waits.approval = std::chrono::milliseconds(1);
    waits.settle_typing = std::chrono::milliseconds(1);
    waits.settle_rdp = std::chrono::milliseconds(1);
  }
  hal::copilot::CopilotApp& app() { return application->copilot; }
  hal::rt::Runtime& runtime() { return application->runtime(); }

  std::filesystem::path dir;
  std::unique_ptr<hal::app::Application> application;
  hal::agent::AgentWaits waits;
};

World& world() {
  static World* w = new World();  // lives until the process ends
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t pick = data[0];
  hal::mcp::McpHttpRequest req;
  static const char* const kTypes[] = {"application/json", "text/plain", "application/vnd.x+json; charset=utf-8",
                                       nullptr};
  if (const char* t = kTypes[pick & 3]) req.content_type = t;
  if (pick & 4) req.origin = "http://localhost:5173";
  req.authorization = "Bearer " + ((pick & 8) ? w.app().state->settings().mcpToken : std::string("wrong"));
  req.port = 47821;
  req.host = (pick & 16) ? "evil.example:47821" : "127.0.0.1:47821";
  req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answer = boost::asio::co_spawn(w.runtime().executor(),
                                      hal::mcp::mcp_handle_http(w.app(), std::move(req), w.waits),
                                      boost::asio::use_future)
                    .get();
  switch (answer.status) {
    case 200: {
      hal::json::TextReader reader(answer.body);
      if (!reader.parse_value() || !reader.end() || answer.content_type != "application/json") std::abort();
      break;
    }
    case 202:
    case 401:
    case 403:
      if (!answer.body.empty() || !answer.content_type.empty()) std::abort();
      break;
    case 400:
    case 413:
    case 415:
      if (answer.content_type != "text/plain; charset=utf-8") std::abort();
      break;
    default: std::abort();
  }
  return 0;
}
