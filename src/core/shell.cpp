#include "core/shell.hpp"

#include "runtime/json_write.hpp"

namespace core {

bool emit_json(Shell& shell, std::string_view name, const nlohmann::json& payload) noexcept {
  try {
    return shell.emit(name, runtime::json::compact(payload));
  } catch (...) {
    return false;  // a failed emission is ignored by every emitter
  }
}

bool emit_log(Shell& shell, std::string_view level, std::string_view message) noexcept {
  try {
    return emit_json(shell, "node:log", {{"level", level}, {"message", message}});
  } catch (...) {
    return false;
  }
}

CommandReply CommandReply::error(std::string_view text) {
  std::string out;
  runtime::json::append_string(out, text);
  return {false, std::move(out)};
}

}  // namespace core
