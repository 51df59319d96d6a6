// Progress of an image generation: the engine prints it on standard error, either as
// "Generating (k/N)" lines (redrawn with CR) or as JSON "denoising" event lines. The scanner cuts
// the stream into lines and reports each change of the (done, total) pair once.
#pragma once

#include "runtime/error.hpp"
#include "runtime/queue.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zivodov {

struct JobProgressUpdate {
  std::uint32_t done = 0;   // never more than `total`
  std::uint32_t total = 0;  // never 0
  friend bool operator==(const JobProgressUpdate&, const JobProgressUpdate&) = default;
};

// The channel between the engine run and the relay's progress forwarder: sending never waits.
using ProgressSender = runtime::UnboundedSender<JobProgressUpdate>;
using ProgressReceiver = runtime::QueueReceiver<JobProgressUpdate>;

using ProgressPair = std::pair<std::uint32_t, std::uint32_t>;

// One JSON progress line as read; JSON null counts as absent.
struct ProgressEvent {
  std::optional<std::string> event;
  std::optional<std::string> stage;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> total_steps;
};

// Reads one trimmed line as a ProgressEvent. A repeated key of the four, a value of another type
// or anything but white space after the object fails.
runtime::Result<ProgressEvent> parse_progress_json_event(std::string_view line);

// The (done, total) pair of one line (without its terminator), when it is a progress line.
std::optional<ProgressPair> denoising_update_for_line(std::string_view line);

class ProgressLineScanner {
public:
  // An unfinished line longer than this is not a progress line; its bytes are dropped until its
  // terminator comes, so an engine that never ends a line cannot grow the buffer without bound.
  static constexpr std::size_t max_line_bytes = 64 * 1024;

  // Cuts the chunk into lines (LF and CR both end one) and sends every new pair; a pair equal to
  // the last one recognised is dropped. Bytes after the last terminator wait for the next chunk.
  // A closed channel is ignored; without a sender only `last_update` follows the lines.
  void push_chunk(std::string_view chunk, const ProgressSender* progress);

  const std::optional<ProgressPair>& last_update() const noexcept { return last_update_; }
  const std::string& buffer() const noexcept { return buffer_; }

private:
  void append(std::string_view bytes);
  void end_line(const ProgressSender* progress);

  std::string buffer_;
  bool overlong_ = false;
  std::optional<ProgressPair> last_update_;
};

}  // namespace zivodov
