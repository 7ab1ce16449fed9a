#pragma once
// A responder that keeps the one answer of a request: whether it was a reply, and its JSON text.

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "app/dispatcher.hpp"

namespace hal::app {

class Capture : public Responder {
 public:
  void resolve(std::string json) override { promise_.set_value({true, std::move(json)}); }
  void reject(std::string json) override { promise_.set_value({false, std::move(json)}); }
  std::pair<bool, std::string> get() { return future_.get(); }
  // Whether the answer has come.
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::promise<std::pair<bool, std::string>> promise_;
  std::future<std::pair<bool, std::string>> future_ = promise_.get_future();
};

// Dispatches one command with its JSON arguments and waits for its answer.
inline std::pair<bool, std::string> call_command(const Dispatcher& d, std::string name, std::string payload = "{}") {
  auto r = std::make_shared<Capture>();
  d.dispatch(Request{std::move(name), json::Value::parse(payload), r, {}});
  return r->get();
}

}  // namespace hal::app
