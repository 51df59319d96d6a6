// Fuzzes the live engine's output reader: the bytes (repeated, so that lines past the 64 KiB cap
// occur) are read from a pipe and split into checked events and reader errors. No crash; every
// event passes the event check; every error is one of the reader's texts; no more items than
// lines, and nothing after an over-long line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "asr_stream/runner.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"

namespace {

runtime::Runtime& rt() {
  static runtime::Runtime r(1);
  return r;
}

runtime::Task<void> read_all(int fd, runtime::UnboundedSender<asr_stream::RunnerItem> items) {
  auto ex = co_await boost::asio::this_coro::executor;
  asr_stream::Pipe pipe(ex, fd);
  co_await asr_stream::read_stdout(std::move(pipe), std::move(items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how often the rest is written (1 to 32 times).
  const int copies = 1 + data[0] % 32;
  const std::string_view chunk(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  for (int i = 0; i < copies; ++i) bytes += chunk;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // Room for the whole text, so that it is written before the reader starts.
  int room = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  if (room < 0) room = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (room <= 0) std::abort();
  if (bytes.size() > static_cast<std::size_t>(room)) bytes.resize(static_cast<std::size_t>(room));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fds[1]);

  auto [tx, rx] = runtime::unbounded_queue<asr_stream::RunnerItem>();
  rt().block_on(read_all(fds[0], std::move(tx)));

  const std::size_t lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  std::size_t count = 0;
  bool ended = false;
  while (auto item = rx.try_recv()) {
    if (ended || ++count > lines) __builtin_trap();
    using Kind = asr_stream::RunnerItem::Kind;
    if (item->kind == Kind::event) {
      if (!asr_stream::valid_cli_event(item->event)) __builtin_trap();
    } else if (item->kind == Kind::reader_error) {
      if (item->error == "CLI JSONL event exceeded 64 KiB") {
        ended = true;
      } else if (item->error != "CLI emitted malformed JSONL" &&
                 item->error != "CLI emitted an invalid protocol-v1 event") {
        __builtin_trap();
      }
    } else {
      __builtin_trap();
    }
  }
  return 0;
}
