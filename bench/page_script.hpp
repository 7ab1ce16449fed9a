#pragma once
// The wrapper the window benchmarks put around a page script run through the window driver: `done` answers the
// driver, `ipc` is the page's bridge, `sleep` waits, and a thrown error comes back as {scriptError}.

#include <string>

namespace hal::bench {

inline std::string script(const std::string& body) {
  return "const done = arguments[0]; const ipc = window.__HALCYRA_IPC__;\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "(async () => {\n" +
         body + "\n})().then(done, (e) => done({scriptError: String(e && e.stack || e)}));";
}

}  // namespace hal::bench
