#include "zivodov/inventory.hpp"

#include <cerrno>
#include <csignal>

#include "runtime/json_read.hpp"
#include "runtime/select.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "zivodov/engine.hpp"

namespace zivodov {

runtime::Result<void> read_json(runtime::json::Value& in, ZivoDovStatusCapabilities& out,
                                const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, InstalledModel& out, const runtime::json::Context& cx);

namespace {

namespace proc = runtime::process;
namespace json = runtime::json;

constexpr std::string_view kStreamingFormat = "pcm-s16le/16000/mono";

bool blank(std::string_view s) { return runtime::text::trim(s).empty(); }

std::vector<std::string_view> words(std::string_view s) { return runtime::text::split_white_space(s); }

// The trimmed, non-empty lines of a text (a "\r" before the "\n" goes with the trimming).
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const auto t = runtime::text::trim(line);
    if (!t.empty()) out.push_back(t);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// clang-format off
const json::Record<ZivoDovStatusCapabilities> capabilities_record(
    "struct ZivoDovStatusCapabilities",
    {json::defaulted<&ZivoDovStatusCapabilities::asr_streaming_protocols>("asrStreamingProtocols"),
     json::defaulted<&ZivoDovStatusCapabilities::asr_streaming_input_formats>("asrStreamingInputFormats")});

const json::Record<InstalledModel> installed_model_record(
    "struct InstalledModel",
    {json::required<&InstalledModel::id>("id"), json::optional<&InstalledModel::category>("category")});

const json::Record<ZivoDovStatus> status_record(
    "struct ZivoDovStatus", {json::required<&ZivoDovStatus::installed_models>("installedModels"),
                             json::optional<&ZivoDovStatus::capabilities>("capabilities")});
// clang-format on

// Successful run's standard output as text, or nothing.
std::optional<std::string> succeeded_output(const runtime::Result<proc::Output>& run) {
  if (!run || !run->status.success()) return std::nullopt;
  return runtime::utf8::lossy(run->out);
}

// Whether a run reached the engine: it ran (whatever its exit) or failed to start for a reason
// other than a missing program.
bool reached(const runtime::Result<proc::Output>& run) {
  return run.has_value() || !run.error().is(runtime::ErrorKind::not_found);
}

runtime::Task<runtime::Result<proc::Output>> run_words(const Engine& engine, std::string a, std::string b,
                                                       runtime::CancelToken cancel) {
  std::vector<std::string> args{std::move(a)};
  if (!b.empty()) args.push_back(std::move(b));
  co_return co_await probe_output(engine, std::move(args), std::move(cancel));
}

runtime::Result<proc::Output> cancelled_run() {
  return runtime::fail(runtime::ErrorKind::cancelled, std::string(runtime::kCancelled));
}

}  // namespace

// Readers of the status document's records, found by the record reader through ADL.
runtime::Result<void> read_json(json::Value& in, ZivoDovStatusCapabilities& out, const json::Context& cx) {
  return capabilities_record.read(out, in, cx);
}

runtime::Result<void> read_json(json::Value& in, InstalledModel& out, const json::Context& cx) {
  // The array form needs both values (the category may be null).
  if (in.is_array() && in.as_array().size() < 2)
    return std::unexpected(cx.invalid_length(in.end(), in.as_array().size(), "struct InstalledModel with 2 elements"));
  return installed_model_record.read(out, in, cx);
}

runtime::Task<runtime::Result<proc::Output>> probe_output(const Engine& engine, std::vector<std::string> arguments) {
  co_return co_await probe_output(engine, std::move(arguments), runtime::CancelToken());
}

runtime::Task<runtime::Result<proc::Output>> probe_output(const Engine& engine, std::vector<std::string> arguments,
                                                          runtime::CancelToken cancel) {
  if (cancel.cancelled()) co_return cancelled_run();
  proc::Spec spec = co_await engine_spec(engine, std::move(arguments));
  if (cancel.cancelled()) co_return cancelled_run();
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  spec.kill_on_drop = true;  // a probe whose wait is abandoned does not run on
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return runtime::fail(child.error().to_error());
  proc::CollectOptions options;
  auto collecting = proc::collect(*child, options, std::move(cancel));
  const auto limit = engine.probe_time_limit();
  auto out = co_await runtime::with_timeout(limit, std::move(collecting));
  if (!out) {
    child->kill_group(SIGKILL);  // an overrun goes with its group
    co_return runtime::fail(runtime::ErrorKind::timed_out, "engine run timed out");
  }
  co_return std::move(*out);
}

void push_unique_model(std::vector<InstalledModel>& list, InstalledModel model) {
  if (blank(model.id)) return;
  for (const auto& m : list)
    if (m.id == model.id) return;
  list.push_back(std::move(model));
}

void push_unique(std::vector<std::string>& list, std::string entry) {
  if (blank(entry)) return;
  for (const auto& e : list)
    if (e == entry) return;
  list.push_back(std::move(entry));
}

bool is_capability_id(std::string_view id) {
  return id.starts_with("image-") || id.starts_with("text-chat-") || id.starts_with("music-") ||
         id.starts_with("video-");
}

bool qualifies(const InstalledModel& model) {
  if (!model.category) return is_capability_id(model.id);
  const std::string& c = *model.category;
  return c == "image" || c == "text-chat" || c == "music" || c == "video";
}

std::vector<std::string> configured_capability_models(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& id : configured) {
    std::string t = runtime::text::trimmed(id);
    if (is_capability_id(t)) push_unique(out, std::move(t));
  }
  return out;
}

std::optional<ZivoDovStatus> decode_status(std::string_view text) {
  auto status = json::decode(text, status_record);
  if (!status) return std::nullopt;
  return std::move(*status);
}

std::optional<std::vector<InstalledModel>> decode_status_inventory(std::string_view text) {
  auto status = decode_status(text);
  if (!status) return std::nullopt;
  std::vector<InstalledModel> out;
  for (auto& m : status->installed_models) push_unique_model(out, std::move(m));
  return out;
}

namespace {
// The installed models of a table and whether it showed a header line.
std::vector<InstalledModel> read_table(std::string_view text, bool& header) {
  header = false;
  std::vector<InstalledModel> out;
  for (auto line : trimmed_lines(text)) {
    if (line.starts_with("ID") && line.find("Category") != std::string_view::npos &&
        line.find("Status") != std::string_view::npos)
      header = true;
    if (line.starts_with("-") && !line.starts_with("---")) {
      const auto rest = line.substr(
          line.find_first_not_of('-') == std::string_view::npos ? line.size() : line.find_first_not_of('-'));
      const auto w = words(rest);
      if (!w.empty()) push_unique_model(out, InstalledModel{std::string(w[0]), std::nullopt});
      continue;
    }
    const auto columns = words(line);
    if (columns.size() >= 3 && columns[2] == "installed")
      push_unique_model(out, InstalledModel{std::string(columns[0]), std::string(columns[1])});
  }
  return out;
}
}  // namespace

std::vector<InstalledModel> parse_model_list_inventory(std::string_view text) {
  bool header = false;
  return read_table(text, header);
}

std::optional<std::vector<InstalledModel>> model_list_inventory(std::string_view text) {
  bool header = false;
  auto models = read_table(text, header);
  if (models.empty() && !header) return std::nullopt;
  return models;
}

std::vector<std::string> installed_model_ids(const std::vector<InstalledModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) push_unique(out, m.id);
  return out;
}

std::vector<std::string> installed_capability_model_ids(const std::vector<InstalledModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models)
    if (qualifies(m)) push_unique(out, m.id);
  return out;
}

std::vector<std::string> parse_status_capability_models(std::string_view text) {
  auto models = decode_status_inventory(text);
  if (!models) return {};
  return installed_capability_model_ids(*models);
}

std::vector<std::string> parse_model_list_capability_models(std::string_view text) {
  return installed_capability_model_ids(parse_model_list_inventory(text));
}

std::optional<protocol::AsrStreamingCapabilities> parse_asr_streaming_capabilities(std::string_view text) {
  auto status = decode_status(text);
  if (!status || !status->capabilities) return std::nullopt;
  const auto& caps = *status->capabilities;
  bool protocol_one = false, format = false;
  for (auto p : caps.asr_streaming_protocols) protocol_one = protocol_one || p == 1;
  for (const auto& f : caps.asr_streaming_input_formats) format = format || f == kStreamingFormat;
  if (!protocol_one || !format) return std::nullopt;
  return protocol::AsrStreamingCapabilities{{1}, {std::string(kStreamingFormat)}, 1};
}

namespace {
runtime::Task<std::vector<std::string>> capability_models_from(const Engine& engine, runtime::CancelToken cancel) {
  auto status = co_await run_words(engine, "status", "--json", cancel);
  if (auto text = succeeded_output(status)) {
    auto ids = parse_status_capability_models(*text);
    if (!ids.empty()) co_return ids;
  }
  auto table = co_await run_words(engine, "model", "list", cancel);
  if (auto text = succeeded_output(table)) {
    auto ids = parse_model_list_capability_models(*text);
    if (!ids.empty()) co_return ids;
  }
  co_return std::vector<std::string>{};
}
}  // namespace

runtime::Task<std::vector<std::string>> capability_models_from(const Engine& engine) {
  co_return co_await capability_models_from(engine, runtime::CancelToken());
}

runtime::Task<std::vector<std::string>> capability_models(const Engine& engine, std::vector<std::string> configured) {
  co_return co_await capability_models(engine, std::move(configured), runtime::CancelToken());
}

runtime::Task<std::vector<std::string>> capability_models(const Engine& engine, std::vector<std::string> configured,
                                                          runtime::CancelToken cancel) {
  auto ids = configured_capability_models(configured);
  if (ids.empty()) ids = co_await capability_models_from(engine, cancel);
  std::vector<std::string> out;
  for (auto& id : ids) push_unique(out, std::move(id));

  struct Probe {
    const char* kind;
    const char* action;
    std::vector<const char*> adds;
  };
  const std::vector<Probe> probes{
      {"image", "generate", {"image"}},  {"text", "chat", {"text"}},
      {"music", "generate", {"music"}},  {"video", "generate", {"video"}},
      {"speech", "transcribe", {"asr"}}, {"text", "embed", {"embed", "text-embed-qwen3-0.6b"}},
  };
  for (const auto& probe : probes) {
    std::vector<std::string> args{probe.kind, probe.action, "--help"};
    auto run = co_await probe_output(engine, std::move(args), cancel);
    if (!run || !run->status.success()) continue;
    for (const char* word : probe.adds) push_unique(out, word);
  }
  co_return out;
}

runtime::Task<RuntimeInventory> runtime_inventory(const Engine& engine) {
  co_return co_await runtime_inventory(engine, runtime::CancelToken());
}

runtime::Task<RuntimeInventory> runtime_inventory(const Engine& engine, runtime::CancelToken cancel) {
  using protocol::ModelInventoryStatus;
  using protocol::RuntimeDiagnostic;
  RuntimeInventory inv;
  std::optional<RuntimeDiagnostic> version_diag;
  {
    auto run = co_await run_words(engine, "--version", "", cancel);
    if (!run) {
      version_diag = run.error().is(runtime::ErrorKind::not_found) ? RuntimeDiagnostic::vesk_run_not_found
                                                                   : RuntimeDiagnostic::version_command_unavailable;
    } else if (!run->status.success()) {
      version_diag = RuntimeDiagnostic::version_command_failed;
    } else {
      std::string v = runtime::text::trimmed(runtime::utf8::lossy(run->out));
      if (v.empty()) version_diag = RuntimeDiagnostic::version_output_empty;
      else inv.version = std::move(v);
    }
  }

  bool engine_reached = false;
  std::optional<std::vector<std::string>> found;
  {
    auto status = co_await run_words(engine, "status", "--json", cancel);
    engine_reached = reached(status);
    if (auto text = succeeded_output(status))
      if (auto models = decode_status_inventory(*text)) found = installed_model_ids(*models);
  }
  if (!found) {
    auto table = co_await run_words(engine, "model", "list", cancel);
    engine_reached = engine_reached || reached(table);
    if (auto text = succeeded_output(table))
      if (auto models = model_list_inventory(*text)) found = installed_model_ids(*models);
  }

  if (found && !found->empty()) {
    inv.installed_models = std::move(*found);
    inv.status = ModelInventoryStatus::reported;
    inv.diagnostic = version_diag;
  } else if (found) {
    inv.status = ModelInventoryStatus::empty;
    inv.diagnostic = version_diag;
  } else if (engine_reached) {
    inv.status = ModelInventoryStatus::failed;
    inv.diagnostic = RuntimeDiagnostic::inventory_commands_failed;
  } else {
    inv.status = ModelInventoryStatus::unavailable;
    inv.diagnostic = version_diag.value_or(RuntimeDiagnostic::vesk_run_not_found);
  }
  co_return inv;
}

runtime::Task<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(const Engine& engine) {
  co_return co_await asr_streaming_capabilities(engine, runtime::CancelToken());
}

runtime::Task<std::optional<protocol::AsrStreamingCapabilities>> asr_streaming_capabilities(
    const Engine& engine, runtime::CancelToken cancel) {
  auto status = co_await run_words(engine, "status", "--json", cancel);
  auto text = succeeded_output(status);
  if (!text) co_return std::nullopt;
  co_return parse_asr_streaming_capabilities(*text);
}

runtime::Task<std::vector<std::string>> installed_models(const Engine& engine) {
  co_return co_await installed_models(engine, runtime::CancelToken());
}

runtime::Task<std::vector<std::string>> installed_models(const Engine& engine, runtime::CancelToken cancel) {
  auto status = co_await run_words(engine, "status", "--json", cancel);
  if (auto text = succeeded_output(status))
    if (auto models = decode_status_inventory(*text)) co_return installed_model_ids(*models);
  auto table = co_await run_words(engine, "model", "list", cancel);
  if (auto text = succeeded_output(table))
    if (auto models = model_list_inventory(*text)) co_return installed_model_ids(*models);
  co_return std::vector<std::string>{};
}

runtime::Task<std::vector<std::string>> list_models(const Engine& engine) {
  std::vector<std::string> none;
  co_return co_await capability_models(engine, std::move(none));
}

protocol::AgentRuntimeInfo to_runtime_info(RuntimeInventory inventory) {
  protocol::AgentRuntimeInfo info;
  info.installed_models = std::move(inventory.installed_models);
  info.vesk_run_version = std::move(inventory.version);
  info.inventory_status = inventory.status;
  info.diagnostic = inventory.diagnostic;
  return info;
}

}  // namespace zivodov
