/*
 * Turns the engine's raw progress stream into (done, total) pairs. `push_chunk` cuts each chunk at
 * CR or LF, `append` gathers the pieces of a line in `buffer_`, and `end_line` has the finished
 * line read and sends its pair if it differs from the last one. `denoising_update_for_line` picks
 * the JSON or the text reader by the first character. Buffer, overlong flag and last pair live on
 * between calls, so the chunks of one stream must reach the same scanner in order.
 */
#include "zivodov/progress.hpp"

#include "runtime/json_read.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace zivodov {

namespace {

namespace json = runtime::json;

const json::Record<ProgressEvent>& progress_event_record() {
  static const json::Record<ProgressEvent> r("struct ProgressEvent",
                                             {
                                                 json::optional<&ProgressEvent::event>("event"),
                                                 json::optional<&ProgressEvent::stage>("stage"),
                                                 json::optional<&ProgressEvent::step>("step"),
                                                 json::optional<&ProgressEvent::total_steps>("total_steps"),
                                             },
                                             json::ArrayForm::refused);
  return r;
}

// Digits only, with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view s) {
  // `std::from_chars` takes no plus sign, so one is cut here: "+7" gives 7, while "++7" fails the
  // digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A count above 32 bits, such as 4294967296, ends here with an error code instead of wrapping.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<ProgressPair> event_line_pair(std::string_view line) {
  auto event = parse_progress_json_event(line);
  if (!event) return std::nullopt;
  // A missing event name is accepted; only a different one rejects the line.
  if (event->event && *event->event != "progress") return std::nullopt;
  if (!event->stage || !event->step || !event->total_steps) return std::nullopt;
  if (*event->stage != "denoising" || *event->total_steps == 0) return std::nullopt;
  const std::uint32_t total = *event->total_steps;
  const std::uint32_t step = *event->step;
  // JSON steps count from 0: step 0 of 20 becomes 1/20 and step 19 becomes 20/20. The largest
  // value is left as it is, since adding 1 would wrap it to 0.
  const std::uint32_t next = step == std::numeric_limits<std::uint32_t>::max() ? step : step + 1;
  return ProgressPair{std::min(next, total), total};
}

std::optional<ProgressPair> text_line_pair(std::string_view line) {
  constexpr std::string_view prefix = "Generating (";
  if (!line.starts_with(prefix) || !line.ends_with(')')) return std::nullopt;
  if (line.size() < prefix.size() + 1) return std::nullopt;
  std::string_view inner = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  const auto slash = inner.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = parse_count(runtime::text::trim(inner.substr(0, slash)));
  auto total = parse_count(runtime::text::trim(inner.substr(slash + 1)));
  if (!done || !total || *total == 0) return std::nullopt;
  // Here the count is taken as printed, without adding 1: (3/20) gives 3 of 20, and (25/20) is
  // capped at 20 of 20.
  return ProgressPair{std::min(*done, *total), *total};
}

}  // namespace

runtime::Result<ProgressEvent> parse_progress_json_event(std::string_view line) {
  return json::decode(line, progress_event_record());
}

std::optional<ProgressPair> denoising_update_for_line(std::string_view line) {
  const std::string_view trimmed = runtime::text::trim(line);
  if (trimmed.starts_with('{')) return event_line_pair(trimmed);
  return text_line_pair(trimmed);
}

void ProgressLineScanner::append(std::string_view bytes) {
  if (overlong_) return;
  // A line of exactly `max_line_bytes` still fits. Beyond that the flag stays set until
  // `end_line`, so the tail of a long line is not read as a line of its own.
  if (buffer_.size() + bytes.size() > max_line_bytes) {
    buffer_.clear();
    overlong_ = true;
    return;
  }
  buffer_.append(bytes);
}

void ProgressLineScanner::end_line(const ProgressSender* progress) {
  if (!overlong_) {
    // Decoded only once the line is whole, so a character split between two chunks is not damaged.
    const std::string line = runtime::utf8::lossy(buffer_);
    if (auto pair = denoising_update_for_line(line); pair && pair != last_update_) {
      last_update_ = pair;
      if (progress) (void)progress->send(JobProgressUpdate{pair->first, pair->second});
    }
  }
  buffer_.clear();
  overlong_ = false;
}

void ProgressLineScanner::push_chunk(std::string_view chunk, const ProgressSender* progress) {
  while (!chunk.empty()) {
    const auto end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      append(chunk);
      return;
    }
    append(chunk.substr(0, end));
    end_line(progress);
    chunk.remove_prefix(end + 1);
  }
}

}  // namespace zivodov
