#include "model_plan/model_plan.hpp"

#include <fmt/format.h>

#include <random>

#include "runtime/json_read.hpp"
#include "runtime/select.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "zivodov/engine.hpp"

namespace model_plan {

namespace {

namespace proc = runtime::process;

constexpr std::size_t kTextLimit = 2000;  // Unicode scalar values

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1u) != 0;
}

runtime::Task<runtime::Result<proc::Output>> pull_exit(proc::Child* child) { co_return co_await proc::collect(*child); }

// Which of the two waits of a pull completed first.
enum class PullEnd { exited, cancelled };

runtime::Task<std::pair<PullEnd, runtime::Result<proc::Output>>> race_pull(proc::Child* child,
                                                                           runtime::CancelToken cancel) {
  using Outcome = std::pair<PullEnd, runtime::Result<proc::Output>>;
  // The argument order is drawn at random so that, when both are ready at once, neither side
  // always wins.
  if (coin_flip()) {
    auto exit = pull_exit(child);
    auto cancelled = cancel.wait();
    auto r = co_await runtime::select(std::move(exit), std::move(cancelled));
    if (r.index() == 0) co_return Outcome{PullEnd::exited, std::move(std::get<0>(r))};
    co_return Outcome{PullEnd::cancelled, runtime::fail(runtime::ErrorKind::cancelled, std::string(kPullCancelled))};
  }
  auto cancelled = cancel.wait();
  auto exit = pull_exit(child);
  auto r = co_await runtime::select(std::move(cancelled), std::move(exit));
  if (r.index() == 1) co_return Outcome{PullEnd::exited, std::move(std::get<1>(r))};
  co_return Outcome{PullEnd::cancelled, runtime::fail(runtime::ErrorKind::cancelled, std::string(kPullCancelled))};
}

protocol::ModelPlanApplyResult result_of(const std::string& id, std::string_view state,
                                         std::optional<std::string> error = std::nullopt) {
  return protocol::ModelPlanApplyResult{id, std::string(state), std::move(error)};
}

}  // namespace

bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::string diagnostic(std::string_view out, std::string_view err, std::string_view fallback) {
  const std::string err_text = runtime::text::trimmed(runtime::utf8::lossy(err));
  if (!err_text.empty()) return runtime::utf8::first_chars(err_text, kTextLimit);
  auto parsed = runtime::json::parse_value(out);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("summary");
    if (it != parsed->end() && it->is_string())
      return runtime::utf8::first_chars(it->get_ref<const std::string&>(), kTextLimit);
  }
  return std::string(fallback);
}

bool preflight_installed(std::string_view out, std::string_view model_id) {
  auto parsed = runtime::json::parse_value(out);
  if (!parsed || !parsed->is_object()) return false;
  auto result = parsed->find("result");
  if (result == parsed->end() || !result->is_object()) return false;
  auto models = result->find("models");
  if (models == result->end() || !models->is_array()) return false;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    auto installed = m.find("installed");
    if (id == m.end() || !id->is_string() || id->get_ref<const std::string&>() != model_id) continue;
    if (installed != m.end() && installed->is_boolean() && installed->get<bool>()) return true;
  }
  return false;
}

void send_progress(const ProgressSender& progress, std::optional<std::string> model_id, std::string state,
                   std::optional<std::string> message) {
  (void)progress.send(ModelPlanProgress{std::move(state), std::move(model_id), std::move(message)});
}

runtime::Task<runtime::Result<proc::Output>> run_pull(const zivodov::Engine& engine, std::string model_id,
                                                      bool accept_licenses, runtime::CancelToken cancel) {
  std::vector<std::string> args{"model", "pull", std::move(model_id), "--quiet"};
  proc::Spec spec = co_await zivodov::engine_spec(engine, std::move(args));
  if (accept_licenses) spec.args.push_back("--accept-model-license");
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;  // dropping the handle on a cancel kills the engine (SIGKILL)
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().to_error().context(std::string(kPullNotStarted)));
  auto [end, outcome] = co_await race_pull(&*child, std::move(cancel));
  if (end == PullEnd::cancelled) child->kill_group(SIGKILL);
  co_return std::move(outcome);
}

namespace {

struct Preflight {
  std::optional<std::string> start_error;  // could not start or collect
  bool ended = false;                      // cut short by the end of the connection
  proc::Output output;
};

runtime::Task<Preflight> run_preflight(const zivodov::Engine& engine, std::string program, std::string model_id,
                                       runtime::CancelToken ended) {
  proc::Spec spec;
  spec.program = std::move(program);
  spec.args = {"model", "pull", std::move(model_id), "--preflight", "--json"};
  engine.apply_env(spec);
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;
  Preflight p;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) {
    p.start_error = child.error().message;
    co_return p;
  }
  const auto limit = engine.preflight_time_limit();
  proc::CollectOptions options;
  auto collecting = proc::collect(*child, options, std::move(ended));
  auto out = co_await runtime::with_timeout(limit, std::move(collecting));
  if (!out) {
    p.start_error = fmt::format("no answer within {} s", limit.count() / 1000.0);
  } else if (!*out && (*out).error().is(runtime::ErrorKind::cancelled)) {
    p.ended = true;
  } else if (!*out) {
    p.start_error = (*out).error().message();
  } else {
    p.output = std::move(**out);
  }
  co_return p;
}

}  // namespace

runtime::Task<std::vector<protocol::ModelPlanApplyResult>> execute(const zivodov::Engine& engine,
                                                                   std::vector<std::string> model_ids,
                                                                   bool accept_licenses, runtime::CancelToken cancel,
                                                                   ProgressSender progress) {
  co_return co_await execute(engine, std::move(model_ids), accept_licenses, std::move(cancel), std::move(progress),
                             runtime::CancelToken());
}

runtime::Task<std::vector<protocol::ModelPlanApplyResult>> execute(const zivodov::Engine& engine,
                                                                   std::vector<std::string> model_ids,
                                                                   bool accept_licenses, runtime::CancelToken cancel,
                                                                   ProgressSender progress,
                                                                   runtime::CancelToken ended) {
  std::vector<protocol::ModelPlanApplyResult> results;
  const std::string program = co_await zivodov::resolve_vesk_run_binary(engine);
  for (std::size_t i = 0; i < model_ids.size(); ++i) {
    const std::string& id = model_ids[i];
    if (cancel.cancelled() || ended.cancelled()) {
      for (std::size_t k = i; k < model_ids.size(); ++k)
        results.push_back(result_of(model_ids[k], "cancelled", std::string(kPlanCancelled)));
      break;
    }
    if (!valid_model_id(id)) {
      results.push_back(result_of(id, "failed", std::string(kInvalidModelId)));
      continue;
    }
    send_progress(progress, id, "preflighting");
    Preflight pre = co_await run_preflight(engine, program, id, ended);
    if (pre.ended) {
      send_progress(progress, id, "cancelled");
      results.push_back(result_of(id, "cancelled", std::string(kPullCancelled)));
      continue;  // the next turn finds the plan over
    }
    if (pre.start_error) {
      std::string text = fmt::format(fmt::runtime(kPreflightNotStarted), *pre.start_error);
      send_progress(progress, id, "failed", text);
      results.push_back(result_of(id, "failed", std::move(text)));
      continue;
    }
    if (!pre.output.status.success()) {
      std::string text = diagnostic(pre.output.out, pre.output.err, kPreflightFailed);
      send_progress(progress, id, "failed", text);
      results.push_back(result_of(id, "failed", std::move(text)));
      continue;
    }
    if (preflight_installed(pre.output.out, id)) {
      send_progress(progress, id, "already_installed");
      results.push_back(result_of(id, "already_installed"));
      continue;
    }
    send_progress(progress, id, "pulling");
    auto pulled = co_await run_pull(engine, id, accept_licenses, cancel);
    if (pulled && pulled->status.success()) {
      send_progress(progress, id, "installed");
      results.push_back(result_of(id, "installed"));
    } else if (pulled) {
      std::string text = diagnostic(pulled->out, pulled->err, kPullFailed);
      send_progress(progress, id, "failed", text);
      results.push_back(result_of(id, "failed", std::move(text)));
    } else if (cancel.cancelled()) {
      send_progress(progress, id, "cancelled");
      results.push_back(result_of(id, "cancelled", pulled.error().message()));
    } else {
      send_progress(progress, id, "failed", pulled.error().message());
      results.push_back(result_of(id, "failed", pulled.error().message()));
    }
  }
  co_return results;
}

}  // namespace model_plan
