#pragma once
// Every broadcast event the application sends (the window's `emit`), in order, kept for a test to read from
// any thread.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/json_reader.hpp"

namespace hal::testing {

class BroadcastEvents {
 public:
  using Event = std::pair<std::string, std::string>;  // the name and the JSON payload

  void add(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::string(name), std::move(payload));
  }
  // An emit function that adds to this collector, which must outlive it.
  std::function<void(std::string_view, std::string)> emitter() {
    return [this](std::string_view name, std::string payload) { add(name, std::move(payload)); };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : all_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  std::vector<json::Value> items(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& p : payloads(name)) out.push_back(json::Value::parse(p));
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> all_;
};

}  // namespace hal::testing
