#include "agent/session.hpp"

#include <fmt/format.h>

namespace agent {

void emit(const AgentServices& app, std::string_view event, const nlohmann::json& payload) {
  if (app.shell) core::emit_json(*app.shell, event, payload);
}

void emit_log(const AgentServices& app, std::string_view level, std::string_view message) {
  if (app.shell) core::emit_log(*app.shell, level, message);
}

void emit_status(const AgentServices& app, bool connected, bool running, std::string_view message, bool auth_required) {
  nlohmann::json payload{{"connected", connected}, {"running", running}, {"message", message}};
  if (auth_required) payload["authRequired"] = true;
  emit(app, "node:status", payload);
}

runtime::Task<void> join_quietly(runtime::JoinHandle<void> task) {
  try {
    co_await task.join();
  } catch (...) {
  }
}

runtime::Result<void> queue_message(const OutboundSender& outbound, const protocol::AgentMessage& message) {
  auto text = protocol::encode_agent_message(message);
  if (!text) return runtime::fail(text.error());
  if (!outbound.send(Frame::text(std::move(*text)))) return runtime::fail("channel closed");
  return {};
}

CancelRegistry::CancelRegistry(std::string what) : what_(std::move(what)), state_(std::make_shared<State>()) {}

CancelRegistry::CancelRegistry(std::string what, runtime::CancelSource parent)
    : what_(std::move(what)), parent_(std::move(parent)), state_(std::make_shared<State>()) {}

runtime::Result<runtime::CancelToken> CancelRegistry::register_job(const std::string& id) const {
  runtime::CancelSource source = parent_ ? parent_->child() : runtime::CancelSource();
  runtime::CancelToken token = source.token();
  std::lock_guard lock(state_->mu);
  if (state_->flags.contains(id)) return runtime::fail(fmt::format("{} {} is already running", what_, id));
  state_->flags.emplace(id, std::move(source));
  return token;
}

bool CancelRegistry::cancel(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->flags.find(id);
  if (it == state_->flags.end()) return false;
  it->second.cancel();
  return true;
}

void CancelRegistry::cancel_all() const {
  std::lock_guard lock(state_->mu);
  for (auto& [id, source] : state_->flags) source.cancel();
}

void CancelRegistry::remove(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  state_->flags.erase(id);
}

bool CancelRegistry::contains(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  return state_->flags.contains(id);
}

}  // namespace agent
