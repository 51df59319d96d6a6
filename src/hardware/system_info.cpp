#include "hardware/hardware.hpp"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>

#include "hardware/read_file.hpp"
#include "runtime/private_files.hpp"
#include "runtime/process.hpp"
#include "runtime/select.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace hardware {

namespace {

namespace proc = runtime::process;

std::atomic<std::chrono::milliseconds::rep> probe_limit_ms{10000};

std::vector<std::string_view> pieces(std::string_view s) { return runtime::text::split_white_space(s); }

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = runtime::files::read_whole(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string_view> split_white(std::string_view s) { return pieces(s); }

void set_probe_time_limit(std::chrono::milliseconds limit) { probe_limit_ms = limit.count(); }

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  // Digits, an optional point and fraction (one side may be empty, not both), an optional
  // exponent with its own digits.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod in the C locale: the desktop's locale may use another decimal point, and unlike
  // from_chars it turns an overflow into infinity and an underflow into zero.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string copy(body);
  const double v = ::strtod_l(copy.c_str(), nullptr, c_locale);
  return negative ? -v : v;
}

std::optional<std::uint64_t> mib_to_bytes(std::optional<std::uint64_t> mib) {
  if (!mib) return std::nullopt;
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(*mib, std::uint64_t{1048576}, &out)) return UINT64_MAX;
  return out;
}

runtime::Task<std::optional<std::string>> command_output(std::string program, std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdout_mode = proc::Stdio::Pipe;
  spec.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return std::nullopt;
  auto collecting = proc::collect(*child);
  const auto limit = std::chrono::milliseconds(probe_limit_ms.load());
  auto out = co_await runtime::with_timeout(limit, std::move(collecting));
  if (!out) {
    // An overrun goes with its group; a caller that gives up on the call leaves the program to
    // finish on its own.
    child->kill_group(SIGKILL);
    co_return std::nullopt;
  }
  if (!*out || !(*out)->status.success()) co_return std::nullopt;
  std::string text = runtime::text::trimmed(runtime::utf8::lossy((*out)->out));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  for (auto line : lines(meminfo)) {
    if (!line.starts_with(key)) continue;
    const auto p = pieces(line);
    if (p.size() < 2) return std::nullopt;
    auto kib = parse_unsigned(p[1]);
    if (!kib) return std::nullopt;
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(*kib, std::uint64_t{1024}, &out)) return UINT64_MAX;
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> linux_memory(const Machine& machine, const std::string& key) {
  auto text = read_file(machine.proc / "meminfo");
  if (!text) return std::nullopt;
  return meminfo_value(*text, key);
}

std::optional<std::uint64_t> linux_memory(const std::string& key) { return linux_memory(Machine{}, key); }

std::optional<std::string> cpu_model_from(std::string_view cpuinfo) {
  for (auto line : lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = runtime::text::trim(line.substr(0, colon));
    if (key == "model name" || key == "Hardware" || key == "Processor")
      return runtime::text::trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<std::string> hostname_from(std::string_view raw) {
  if (!runtime::utf8::valid(raw)) return std::nullopt;
  return std::string(raw);
}

std::optional<std::uint32_t> cpu_max_quota(std::string_view cpu_max) {
  const auto p = pieces(cpu_max);
  if (p.size() < 2 || p[0] == "max") return std::nullopt;
  auto quota = parse_unsigned(p[0]);
  auto period = parse_unsigned(p[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  const std::uint64_t n = std::max<std::uint64_t>(1, *quota / *period);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

namespace {

std::optional<std::uint32_t> affinity_count() {
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (n > 0) return static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::uint32_t>(n);
  return std::nullopt;
}

// The smallest quota on the way from the process's cgroup up to the root.
std::optional<std::uint32_t> cgroup_quota(const Machine& machine) {
  auto self = read_file(machine.proc / "self" / "cgroup");
  if (!self) return std::nullopt;
  std::optional<std::uint32_t> best;
  auto take = [&](std::optional<std::uint32_t> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  for (auto line : lines(*self)) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    std::filesystem::path rel = std::string(line.substr(second + 1));
    rel = rel.relative_path();
    if (id == "0" && controllers.empty()) {
      const auto base = machine.sys / "fs" / "cgroup";
      for (auto p = rel;; p = p.parent_path()) {
        if (auto text = read_file(base / p / "cpu.max")) take(cpu_max_quota(*text));
        if (p.empty() || p == p.parent_path()) break;
      }
      continue;
    }
    bool cpu = false;
    for (std::size_t s = 0; s <= controllers.size();) {
      const auto comma = controllers.find(',', s);
      const auto name = controllers.substr(s, comma == std::string_view::npos ? std::string_view::npos : comma - s);
      cpu = cpu || name == "cpu";
      if (comma == std::string_view::npos) break;
      s = comma + 1;
    }
    if (!cpu) continue;
    for (const char* mount : {"cpu", "cpu,cpuacct"}) {
      const auto dir = machine.sys / "fs" / "cgroup" / mount / rel;
      auto quota = read_file(dir / "cpu.cfs_quota_us");
      auto period = read_file(dir / "cpu.cfs_period_us");
      if (!quota || !period) continue;
      auto q = parse_unsigned(runtime::text::trim(*quota));  // -1 (no quota) is no number
      auto p = parse_unsigned(runtime::text::trim(*period));
      if (q && p && *p > 0) take(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*q / *p, 1, UINT32_MAX)));
      break;
    }
  }
  return best;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return hostname_from(buf);
}

}  // namespace

std::optional<std::uint32_t> logical_cores(const Machine& machine) {
  auto cores = affinity_count();
  if (!cores) return std::nullopt;
  if (auto quota = cgroup_quota(machine)) cores = std::min(*cores, *quota);
  return cores;
}

std::vector<protocol::AgentAcceleratorInfo> parse_nvidia_inventory(std::string_view text) {
  std::vector<protocol::AgentAcceleratorInfo> out;
  const auto all = lines(text);
  for (std::size_t p = 0; p < all.size(); ++p) {
    const auto comma = all[p].rfind(',');
    if (comma == std::string_view::npos) continue;
    protocol::AgentAcceleratorInfo info;
    info.backend = "cuda";
    info.name = runtime::text::trimmed(all[p].substr(0, comma));
    info.memory_total_bytes = mib_to_bytes(parse_unsigned(runtime::text::trim(all[p].substr(comma + 1))));
    info.index = static_cast<std::uint32_t>(p);
    out.push_back(std::move(info));
  }
  return out;
}

runtime::Task<protocol::AgentSystemInfo> collect_system_info(Machine machine) {
  protocol::AgentSystemInfo info;
  std::optional<std::string> cpu;
  if (auto text = read_file(machine.proc / "cpuinfo")) cpu = cpu_model_from(*text);
  auto memory = linux_memory(machine, "MemTotal:");
  info.platform = "linux";
  info.architecture = "x86_64";
  std::vector<std::string> uname_args{"-r"};
  info.os_version = co_await command_output("uname", std::move(uname_args));
  info.hostname = host_name();
  info.logical_cores = logical_cores(machine);

  std::vector<std::string> query{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto nvidia = co_await command_output("nvidia-smi", std::move(query));
  if (nvidia) info.accelerators = parse_nvidia_inventory(*nvidia);
  if (info.accelerators.empty()) {
    std::vector<std::string> none;
    auto rocm = co_await command_output("rocminfo", std::move(none));
    if (rocm) {
      info.accelerators.push_back(protocol::AgentAcceleratorInfo{"rocm", "AMD ROCm accelerator", std::nullopt, 0u});
    } else {
      info.accelerators.push_back(protocol::AgentAcceleratorInfo{"cpu", cpu.value_or("CPU"), memory, 0u});
    }
  }
  info.cpu_model = std::move(cpu);
  info.memory_total_bytes = memory;
  co_return info;
}

runtime::Task<protocol::AgentSystemInfo> collect_system_info() {
  Machine machine;
  co_return co_await collect_system_info(std::move(machine));
}

}  // namespace hardware
