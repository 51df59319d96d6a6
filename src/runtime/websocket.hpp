// WebSocket client (ws and wss) behind a small interface; the implementation lives in one
// translation unit so that the rest of the tree does not pay for its compile time.
//
// A connection is split into a reader and a writer that may be used by two coroutines at the same
// time (one read and one write in flight). Pings are answered inside the client; the reader
// reports text, binary and close frames only. The socket is closed once both halves are gone.
//
// Everything of one connection runs on one strand of the program's thread pool, of a concrete
// type (`ConnectionStrand`): a reader and a writer that run there as well (runtime::spawn_on_strand)
// take and send frames without a thread switch.
#pragma once

#include "runtime/async.hpp"
#include "runtime/error.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::websocket {

enum class FrameKind { text, binary, close };

struct Frame {
  FrameKind kind = FrameKind::text;
  std::string data;  // payload; for a close frame the close reason

  static Frame text(std::string s) { return {FrameKind::text, std::move(s)}; }
  static Frame binary(std::string s) { return {FrameKind::binary, std::move(s)}; }
};

struct ConnectOptions {
  std::string url;  // "ws://" or "wss://"
  // Request headers set on the upgrade; a header of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> headers;
  // PEM text of the certificates a "wss" server is verified against in place of the built-in
  // public roots. Tests pass their own CA here; there is no way to turn verification off.
  std::optional<std::string> trust_pem;
  // Ends the attempt when it completes first (the stop signal, a time limit): the socket is
  // closed and the attempt fails with the text it gives. Empty: no end of its own.
  std::function<Task<std::string>()> abort_when;
  // A send that gets no byte acknowledged by the peer for this long fails and closes the
  // connection (a peer that stopped reading would otherwise hold the writer for ever).
  std::chrono::milliseconds write_stall_limit{60000};
};

// Why a connection attempt failed. `http_status` is set when the server answered the upgrade
// request with an HTTP status other than 101.
struct ConnectError {
  Error error;
  std::optional<unsigned> http_status;
};

using ConnectionStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// What `Reader::next` gives: a frame as `read` gives it, or an interruption.
struct ReadOutcome {
  bool interrupted = false;  // `Reader::interrupt` was called; `frame` is empty
  Result<std::optional<Frame>> frame;
};

struct Connection;
namespace detail {
struct Shared;
}

class Reader {
public:
  Reader() = default;
  explicit Reader(std::shared_ptr<detail::Shared> s) : shared_(std::move(s)) {}
  // The next text, binary or close frame; nothing once the stream has ended; an error when the
  // connection failed. Cancelling the wait loses no frame.
  Task<Result<std::optional<Frame>>> read();
  // Like `read`, but ends early when `interrupt` is called (from any thread, before or during the
  // wait); the frame being read is then kept for the next call.
  Task<ReadOutcome> next();
  void interrupt() const;
  // For a consumer that runs on `strand()`: while it waits in `next` or `read` with no frame
  // pending, binary frames are handed to `sink` right where they are read (on the strand, in
  // order, without waking the consumer). The view is of the reader's own buffer and valid only
  // during the call: a sink copies what it keeps. Called on the strand; an empty function ends it.
  void set_binary_sink(std::function<void(std::string_view)> sink) const;
  ConnectionStrand strand() const;
  bool valid() const { return shared_ != nullptr; }

private:
  std::shared_ptr<detail::Shared> shared_;
};

class Writer {
public:
  Writer() = default;
  explicit Writer(std::shared_ptr<detail::Shared> s) : shared_(std::move(s)) {}
  // Sends one text or binary message and returns once it is written. Cheapest when awaited from a
  // coroutine that runs on `executor()`.
  Task<Result<void>> send(Frame frame);
  // Sends every frame of `frames` in order, each its own message, back to back: the bytes of
  // all but a control frame of the client in between go out in one write. Stops at the first
  // failure. `frames` is left as it was.
  Task<Result<void>> send_all(std::deque<Frame>& frames);
  // The executor the connection's socket works on.
  Executor executor() const;
  ConnectionStrand strand() const;
  // `close` through a handle that does not keep the connection open.
  std::function<void(std::string)> dropper() const;
  // Drops the connection now (a reset): a send or read in flight fails at once, the read with
  // `reason`. For a peer that stopped reading, and for a teardown that must not wait on a peer.
  void close(std::string reason = {}) const;
  bool valid() const { return shared_ != nullptr; }

private:
  std::shared_ptr<detail::Shared> shared_;
};

struct Connection {
  Reader reader;
  Writer writer;
};

using ConnectResult = std::expected<Connection, ConnectError>;

// Opens the connection and performs the upgrade. No time limit of its own (see `abort_when`).
Task<ConnectResult> connect(ConnectOptions options);

// Checks that `value` may stand in an HTTP header: no byte below 0x20 other than TAB, no 0x7F.
// The error names the header, never its value.
Result<void> check_header_value(const std::string& name, const std::string& value);

}  // namespace runtime::websocket
