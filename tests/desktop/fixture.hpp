#pragma once
// The fixture of the end-to-end tests: WebKitWebDriver under Xvfb, a program it starts, and scripts run in
// its page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "webdriver.hpp"

namespace hal::testing {

// Wraps a script body that returns a value (or a promise) as an asynchronous WebDriver script.
inline std::string script(const std::string& body) {
  return "const done = arguments[0]; const ipc = window.__HALCYRA_IPC__;\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "(async () => {\n" +
         body + "\n})().then(done, (e) => done({scriptError: String(e)}));";
}

class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(std::string binary = HALCYRA_TESTAPP) : binary_(std::move(binary)) {}
  void SetUp() override {
    auto started = Desktop::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    desktop = std::move(*started);
  }
  void open() {
    auto session = desktop->open(program_args, 60000, binary_);
    ASSERT_TRUE(session.has_value()) << session.error();
  }
  nlohmann::json run(const std::string& body) {
    auto result = desktop->run(script(body));
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) return nlohmann::json();
    EXPECT_FALSE(result->is_object() && result->contains("scriptError")) << result->dump();
    return *result;
  }
  // Starts the program and waits for its page with a new vault open and the splash gone.
  void open_with_vault() {
    open();
    if (::testing::Test::HasFatalFailure()) return;
    nlohmann::json ready = run(R"(
      for (let i = 0; i < 800 && !window.__HALCYRA_TEST__; i++) await sleep(25);
      await ipc.invoke('vault_create', {password: 'vault password 1', remember: false});
      // The splash covers the page until the tree has loaded (at least 900 ms); clicks before then land on it.
      for (let i = 0; i < 800 && document.getElementById('splash'); i++) await sleep(25);
      return !!window.__HALCYRA_TEST__ && !document.getElementById('splash');)");
    ASSERT_EQ(ready, true);
  }

  // Saves a connection with its password in the vault; the connection as the tree's snapshot has it.
  nlohmann::json save_with_secret(const nlohmann::json& connection, const std::string& secret) {
    nlohmann::json reply = run("const connection = " + connection.dump() +
                               ";\nconst snap = await ipc.invoke('tree_save_connection', {connection, secret: " +
                               nlohmann::json(secret).dump() +
                               ", forgetSecret: false});\n"
                               "return snap.connections.find((c) => c.id === connection.id);");
    EXPECT_TRUE(reply.is_object()) << reply.dump();
    return reply;
  }

  // Opens a tab through the tab manager with the vault's saved password; the tab's index.
  int open_tab(const nlohmann::json& connection) {
    nlohmann::json index = run("const t = window.__HALCYRA_TEST__.tabs;\nt.open(" + connection.dump() +
                               ", {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
                               "return t.tabs.length - 1;");
    return index.is_number() ? index.get<int>() : -1;
  }

  std::unique_ptr<Desktop> desktop;
  // The program's arguments.
  std::vector<std::string> program_args = {"--automation"};

 private:
  std::string binary_;
};

// Runs a test on each of the two ways channel messages reach the page: through shared memory (the web-process
// extension) and as Base64 text (--base64-channels). open() checks that the page took the path the test is for.
class TransportTest : public WindowTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "base64") program_args.push_back("--base64-channels");
    WindowTest::SetUp();
  }
  void open() {
    WindowTest::open();
    if (::testing::Test::HasFatalFailure()) return;
    const auto transport = run(R"JS(
      for (let i = 0; i < 2000; ++i) {
        const t = await ipc.invoke('transport');
        if (t !== 'pending') return t;
        await sleep(10);
      }
      return 'pending';)JS");
    ASSERT_EQ(transport, GetParam());
  }
};

inline std::string transport_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "shared-memory" ? "SharedMemory" : "Base64";
}

}  // namespace hal::testing
