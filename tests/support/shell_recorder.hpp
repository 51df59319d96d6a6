// A headless core::Shell for tests: records every event and window request, thread-safe, and lets
// a test wait for an event instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell.hpp"

namespace test_support {

struct RecordedEvent {
  std::string name;
  std::string payload;  // the text as emitted
  nlohmann::json json;  // the same, parsed (discarded if not JSON)
};

class ShellRecorder : public core::Shell {
public:
  bool emit(std::string_view name, std::string_view payload) override {
    RecordedEvent e{std::string(name), std::string(payload), nlohmann::json::parse(payload, nullptr, false)};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
    return emit_result_;
  }
  bool show_main_window() override { return window_request("show"); }
  bool hide_main_window() override { return window_request("hide"); }

  // What emit() answers (to test that emitters ignore a failed emission).
  void set_emit_result(bool ok) {
    std::lock_guard lock(mutex_);
    emit_result_ = ok;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events of one name, in order.
  std::vector<RecordedEvent> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> window_requests() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    window_.clear();
  }

  // Waits until `pred` holds for the recorded events (checked at once and after every emission);
  // false when `timeout` passed first.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Waits until an event `name` whose parsed payload equals `payload` was emitted.
  bool wait_for_event(std::string_view name, const nlohmann::json& payload,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          for (const auto& e : events)
            if (e.name == name && e.json == payload) return true;
          return false;
        },
        timeout);
  }

private:
  bool window_request(const char* what) {
    {
      std::lock_guard lock(mutex_);
      window_.emplace_back(what);
    }
    changed_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> window_;
  bool emit_result_ = true;
};

}  // namespace test_support
