// The only translation unit of the client that includes Beast.
#include "runtime/websocket.hpp"

#include "runtime/spawn.hpp"
#include "runtime/tcp_progress.hpp"
#include "runtime/web_roots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace runtime::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using Strand = ConnectionStrand;
using PoolExecutor = asio::thread_pool::executor_type;
using StrandSocket = asio::basic_stream_socket<tcp, Strand>;
using Resolver = asio::ip::basic_resolver<tcp, Strand>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
template <class T>
using StrandTask = asio::awaitable<T, Strand>;
using PumpItem = Result<std::optional<Frame>>;
using FrameChannel = asio::experimental::basic_concurrent_channel<Strand, asio::experimental::channel_traits<>,
                                                                  void(error_code, PumpItem)>;
// Results come back as values: no completion handler writes through a pointer into a frame.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto on_strand_tuple = asio::as_tuple(asio::use_awaitable_t<Strand>{});

// A handler that tells Asio it continues the operation that is completing now (the next read of
// a read loop, the next write of a batch): a completion that is ready at once then runs on this
// thread after the current handler, instead of waking another worker of the pool.
template <class Handler>
struct ContinuingHandler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

template <class Token>
struct Continuing {
  Token token;
};

template <class Token>
Continuing<Token> continuing(Token token) {
  return {std::move(token)};
}

const auto continuing_tuple = continuing(on_strand_tuple);

}  // namespace
}  // namespace runtime::websocket

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, runtime::websocket::ContinuingHandler<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const runtime::websocket::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const runtime::websocket::ContinuingHandler<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

template <class Token, class... Signatures>
struct boost::asio::async_result<runtime::websocket::Continuing<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <class Initiation, class RawToken, class... Args>
  static return_type initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    Token inner = token.token;
    return boost::asio::async_initiate<Token, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... a) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(runtime::websocket::ContinuingHandler<H>{std::forward<decltype(handler)>(handler)},
                          std::forward<decltype(a)>(a)...);
        },
        inner, std::forward<Args>(args)...);
  }
};

namespace runtime::websocket {

namespace {

// Bytes of the client's frames on their way to the transport. While `hold` is set (the writer has
// more frames queued behind this one), the data frames Beast writes are only gathered; the next
// write that is not held, or a control frame (a pong, a close), sends everything gathered so far in
// one write. Beast writes one frame at a time, so the bytes stay in frame order.
struct Outgoing {
  std::string bytes;
  bool hold = false;
  bool flushing = false;         // a write to the transport is in flight
  std::uint64_t flushes = 0;     // writes to the transport started
  std::uint64_t frame_left = 0;  // bytes of the current frame Beast has still to hand over
  // The write-stall watch while it waits for a write (it sets no timer then); the next write
  // wakes it.
  Timer* parked_watch = nullptr;

  void start_flush() {
    flushing = true;
    ++flushes;
    if (parked_watch != nullptr) std::exchange(parked_watch, nullptr)->cancel();
  }
};

constexpr std::size_t kGatherBytes = 64 * 1024;

// Bytes read from the transport ahead of Beast, which asks for at most 1.5 kB at a time: one read
// of the transport takes whatever has arrived, and Beast's reads are served from here until it
// is used up, so that a burst of frames costs one system call rather than two per frame.
// A read served from here completes at once, inside the call that asked for it (a post would hand
// the strand to the pool's queue and wake another worker): the reader's next read then nests in
// the completion of this one, so after a few in a row one completion is posted, which unwinds.
//
// Beast is never handed a byte past the end of the frame it is reading. So once it has read a
// whole message it holds nothing of the next one, and a plain binary frame that lies here whole
// can be taken straight out of the read-ahead, without Beast (see Gathering::take_binary).
struct Incoming {
  std::unique_ptr<char[]> data;  // made on the first read
  std::size_t begin = 0;
  std::size_t end = 0;
  // Bytes of the frame Beast is reading that it has not been handed yet; 0: a frame starts at
  // `begin` (or at the next byte to come).
  std::uint64_t frame_left = 0;
  // A transport error met while filling the read-ahead outside a read of Beast: the next read
  // that finds nothing to serve reports it.
  error_code pending;
  // Set once the upgrade has succeeded. Before, the bytes are the server's HTTP answer, handed on
  // up to the end of its header and no further (frames may follow it in the same read).
  bool framed = false;
  int header_end_matched = 0;  // of "\r\n\r\n"; 4 once the header's end went to Beast

  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data.get()) + begin; }
  std::size_t size() const { return end - begin; }
  void clear() { begin = end = frame_left = 0; }
  // Moves what is left to the front, so that the rest of the space can be filled.
  void compact() {
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0) {
      std::memmove(data.get(), data.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
};

// The header of the frame whose first `n` bytes are at `p`; a size of 0 while not all of it is
// there.
struct FrameHead {
  std::size_t size = 0;
  std::uint64_t payload = 0;
  unsigned char first = 0;   // FIN, RSV and opcode
  unsigned char second = 0;  // mask bit and the length's first form
};

FrameHead read_head(const unsigned char* p, std::size_t n) {
  if (n < 2) return {};
  const unsigned length_form = p[1] & 0x7F;
  std::size_t size = length_form == 126 ? 4 : length_form == 127 ? 10 : 2;
  if (p[1] & 0x80) size += 4;
  if (n < size) return {};
  std::uint64_t payload = length_form;
  if (length_form == 126) {
    payload = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (length_form == 127) {
    payload = 0;
    for (int i = 0; i < 8; ++i) payload = (payload << 8) | p[2 + i];
  }
  return {size, payload, p[0], p[1]};
}

// How many of the `n` bytes at `p` belong to an HTTP header whose end ("\r\n\r\n") is
// `matched` bytes in, and how far its end is matched after them.
std::pair<std::size_t, int> scan_header_end(const unsigned char* p, std::size_t n, int matched) {
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < n && matched < 4) {
    const char c = static_cast<char>(p[i++]);
    matched = c == kEnd[matched] ? matched + 1 : c == '\r' ? 1 : 0;
  }
  return {matched < 4 ? n : i, matched};
}

// A frame that may bypass Beast: a final binary frame, no reserved bit, not masked, its length in
// the shortest form (anything else goes to Beast, which answers it as the protocol says).
bool plain_binary(const FrameHead& h) {
  return h.size != 0 && h.first == 0x82 && (h.second & 0x80) == 0 && ((h.second & 0x7F) < 126 || h.payload >= 126) &&
         (h.second & 0x7F) != 127;
}

// Reads completing inside one another on this thread right now (per thread, not per stream: the
// stream may be gone when the outermost one unwinds).
thread_local int t_nested_reads = 0;

constexpr std::size_t kReadAheadBytes = 64 * 1024;
constexpr int kMaxNestedReads = 64;

// The connection's socket. A read first takes what is waiting at once and completes inside the
// call, as a read served from the read-ahead (the reactor would post the completion to the pool's
// queue and wake another worker for it); a read that finds nothing, or meets the nesting limit,
// waits as the socket's own read does. (An empty read, which the TLS layer makes to complete later
// what it has at hand, is done at once as well.)
class Socket : public StrandSocket {
public:
  using StrandSocket::StrandSocket;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            first = asio::mutable_buffer(*it);
            if (first.size() != 0) break;
          }
          if ((first.size() == 0 || is_open()) && t_nested_reads < kMaxNestedReads &&
              get_executor().running_in_this_thread()) {
            const ssize_t n = first.size() == 0 ? 0 : ::recv(native_handle(), first.data(), first.size(), MSG_DONTWAIT);
            if (n > 0 || first.size() == 0) {
              ++t_nested_reads;
              std::move(handler)(error_code{}, static_cast<std::size_t>(n));
              --t_nested_reads;
              return;
            }
          }
          StrandSocket::async_read_some(b, std::move(handler));
        },
        token, buffers);
  }
};

// Beast's teardown of a TCP socket, for this one.
[[maybe_unused]] void teardown(beast::role_type role, Socket& socket, error_code& ec) {
  bws::teardown(role, static_cast<StrandSocket&>(socket), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, Socket& socket, Handler&& handler) {
  bws::async_teardown(role, static_cast<StrandSocket&>(socket), std::forward<Handler>(handler));
}

// The same for held writes, which complete at once into the gathered bytes.
thread_local int t_nested_writes = 0;
constexpr int kMaxNestedWrites = 64;

// Reads the header at the start of `b` (a frame starts here); whether it is a control frame, and
// the frame's whole length.
template <class Buffers>
std::pair<bool, std::uint64_t> frame_header(const Buffers& b) {
  unsigned char h[14] = {};
  const std::size_t got = asio::buffer_copy(asio::buffer(h), b);
  if (got < 2) return {true, 0};  // not a frame start Beast would write: send at once
  const bool control = (h[0] & 0x0F) >= 0x8;
  std::uint64_t len = h[1] & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (got < 4) return {true, 0};
    len = (std::uint64_t{h[2]} << 8) | h[3];
    header = 4;
  } else if (len == 127) {
    if (got < 10) return {true, 0};
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    header = 10;
  }
  if (h[1] & 0x80) header += 4;
  return {control, header + len};
}

// The stream under Beast's WebSocket: passes reads through and gathers writes (see Outgoing).
template <class Next>
class Gathering {
public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Gathering(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  Outgoing& outgoing() noexcept { return out_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers}, token, next_);
  }

  // Sends what is gathered (before a teardown).
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_compose<Token, void(error_code)>(FlushOp{*this}, token, next_);
  }

  // The payload of the plain binary frame (see plain_binary) that lies whole at the front of the
  // read-ahead, taken out of it; nothing when the next frame is another kind or not all here.
  // Only between two reads of Beast. The view is valid until the next read or fill.
  std::optional<std::string_view> take_binary() {
    if (!in_.framed || in_.frame_left != 0 || in_.size() == 0 || !open()) return std::nullopt;
    const FrameHead h = read_head(in_.bytes(), in_.size());
    if (!plain_binary(h) || h.size + h.payload > in_.size()) return std::nullopt;
    const std::string_view payload(reinterpret_cast<const char*>(in_.bytes()) + h.size, h.payload);
    in_.begin += h.size + h.payload;
    return payload;
  }

  // Whether reading more would let `take_binary` give the next frame: nothing is here, or only
  // the start of a header, or the start of a plain binary frame that fits in the read-ahead.
  bool fill_helps() const {
    if (!in_.framed || in_.frame_left != 0 || in_.pending || !open()) return false;
    if (in_.size() == 0) return true;
    const FrameHead h = read_head(in_.bytes(), in_.size());
    return h.size == 0 || (plain_binary(h) && h.size + h.payload <= kReadAheadBytes);
  }

  // From now on the bytes are frames (the upgrade has succeeded).
  void start_frames() noexcept { in_.framed = true; }

  // Reads what has arrived into the read-ahead, behind what is there. An error is kept for
  // Beast's next read (after what is here), so that Beast reports it as its own.
  template <class Token>
  auto async_fill(Token&& token) {
    return asio::async_compose<Token, void()>(FillOp{*this}, token, next_);
  }

private:
  template <class Buffers>
  struct WriteOp {
    Gathering& s;
    Buffers buffers;
    std::size_t size = 0;
    int step = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      Outgoing& out = s.out_;
      switch (step) {
        case 0: {
          size = asio::buffer_size(buffers);
          bool control = false;
          if (out.frame_left == 0) {
            auto [is_control, length] = frame_header(buffers);
            control = is_control;
            out.frame_left = length;
          }
          out.frame_left = out.frame_left > size ? out.frame_left - size : 0;
          if (out.bytes.empty() && !(out.hold && !control)) {
            // Nothing gathered: straight through, without a copy.
            step = 2;
            out.start_flush();
            asio::async_write(s.next_, buffers, std::move(self));
            return;
          }
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            out.bytes.append(static_cast<const char*>(b.data()), b.size());
          }
          if (out.hold && !control && out.bytes.size() < kGatherBytes) {
            // Gathered only: done at once, inside the call (as a read served from the read-ahead;
            // a post would hand the strand to the pool's queue and wake another worker per frame).
            step = 1;
            if (t_nested_writes >= kMaxNestedWrites) {
              asio::post(s.next_.get_executor(), std::move(self));  // on the strand
              return;
            }
            ++t_nested_writes;
            self.complete(error_code{}, size);  // `self` and this operation are gone after it
            --t_nested_writes;
            return;
          }
          step = 2;
          out.start_flush();
          asio::async_write(s.next_, asio::buffer(out.bytes), std::move(self));
          return;
        }
        case 1: self.complete(error_code{}, size); return;
        default:
          out.flushing = false;
          out.bytes.clear();
          if (out.bytes.capacity() > 4 * kGatherBytes) std::string().swap(out.bytes);
          self.complete(ec, ec ? 0 : size);
          return;
      }
    }
  };

  bool open() const { return beast::get_lowest_layer(next_).is_open(); }

  template <class Buffers>
  struct ReadOp {
    Gathering& s;
    Buffers buffers;
    int step = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      Incoming& in = s.in_;
      switch (step) {
        case 0:
          // A connection the node dropped reads nothing more, not even what is here already.
          if (!s.open()) in.clear();
          start(self);
          return;
        case 1:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          in.end += n;
          start(self);
          return;
        case 2: serve(self); return;
        case 3:
          if (!ec) in.frame_left -= std::min<std::uint64_t>(in.frame_left, n);
          self.complete(ec, n);
          return;
        default: self.complete(std::exchange(in.pending, {}), 0); return;
      }
    }

    // Serves the read from the read-ahead when it can, otherwise reads the transport.
    template <class Self>
    void start(Self& self) {
      Incoming& in = s.in_;
      const std::size_t wanted = asio::buffer_size(buffers);
      if (in.framed && in.size() > 0 && in.frame_left == 0) {
        const FrameHead h = read_head(in.bytes(), in.size());
        // Saturating: a length Beast refuses must not wrap around.
        if (h.size != 0)
          in.frame_left = h.payload > ~std::uint64_t{0} - h.size ? ~std::uint64_t{0} : h.size + h.payload;
      }
      if (servable() > 0 || wanted == 0) {
        step = 2;
        if (t_nested_reads >= kMaxNestedReads) {
          asio::post(s.next_.get_executor(), std::move(self));  // on the strand
          return;
        }
        ++t_nested_reads;
        serve(self);  // `self` and this operation are gone after it
        --t_nested_reads;
        return;
      }
      if (in.pending) {
        step = 4;
        asio::post(s.next_.get_executor(), std::move(self));
        return;
      }
      if (in.framed && in.size() == 0 && in.frame_left != 0 && wanted >= kReadAheadBytes) {
        step = 3;  // as large as the read-ahead: no copy in between
        s.next_.async_read_some(beast::buffers_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(
                                                          in.frame_left, std::numeric_limits<std::size_t>::max())),
                                                      buffers),
                                std::move(self));
        return;
      }
      // Empty, or only the start of a header: read more behind it.
      if (!in.data) in.data = std::make_unique<char[]>(kReadAheadBytes);
      in.compact();
      step = 1;
      s.next_.async_read_some(asio::buffer(in.data.get() + in.end, kReadAheadBytes - in.end), std::move(self));
    }

    // What of the read-ahead may go to Beast now: the rest of the current frame, or before the
    // upgrade the rest of the HTTP header (after it, what is here).
    std::size_t servable() const {
      const Incoming& in = s.in_;
      if (!in.framed) {
        if (in.header_end_matched == 4) return in.size();
        return scan_header_end(in.bytes(), in.size(), in.header_end_matched).first;
      }
      return static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), in.frame_left));
    }

    // Hands over what is here of the current frame, never more.
    template <class Self>
    void serve(Self& self) {
      Incoming& in = s.in_;
      const std::size_t copied = asio::buffer_copy(buffers, asio::const_buffer(in.bytes(), servable()));
      if (!in.framed) {
        in.header_end_matched = scan_header_end(in.bytes(), copied, in.header_end_matched).second;
      } else {
        in.frame_left -= copied;
      }
      in.begin += copied;
      self.complete(error_code{}, copied);
    }
  };

  struct FillOp {
    Gathering& s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      Incoming& in = s.in_;
      if (!started) {
        started = true;
        if (!in.data) in.data = std::make_unique<char[]>(kReadAheadBytes);
        in.compact();
        s.next_.async_read_some(asio::buffer(in.data.get() + in.end, kReadAheadBytes - in.end), std::move(self));
        return;
      }
      if (ec) {
        in.pending = ec;
      } else {
        in.end += n;
      }
      self.complete();
    }
  };

  struct FlushOp {
    Gathering& s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      Outgoing& out = s.out_;
      if (!started) {
        started = true;
        if (out.bytes.empty()) {
          asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        out.start_flush();
        asio::async_write(s.next_, asio::buffer(out.bytes), std::move(self));
        return;
      }
      out.flushing = false;
      out.bytes.clear();
      self.complete(ec);
    }
  };

  Next next_;
  Outgoing out_;
  Incoming in_;
};

// Beast's teardown after a close handshake: send what is gathered, then the transport's own.
template <class Next>
void teardown(boost::beast::role_type role, Gathering<Next>& stream, error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  if (stream.outgoing().bytes.empty()) {
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
    return;
  }
  stream.async_flush([&stream, role, h = std::forward<Handler>(handler)](error_code) mutable {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

using PlainStream = bws::stream<Gathering<Socket>>;
using TlsStream = bws::stream<Gathering<ssl::stream<Socket>>>;

// The pool under the caller's executor (the program's run time hands out its pool's executor
// and strands of it).
PoolExecutor pool_of(const Executor& ex) {
  if (const auto* pool = ex.target<PoolExecutor>()) return *pool;
  if (const auto* strand = ex.target<asio::strand<PoolExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<Executor>>()) return pool_of(strand->get_inner_executor());
  // Not on a thread pool (no caller of this program): a small pool of its own carries the
  // connection.
  static asio::thread_pool fallback(2);
  return fallback.get_executor();
}

}  // namespace

namespace detail {

// Everything of one connection; used only on its strand, except the channel (thread-safe).
struct State {
  explicit State(Strand s) : strand(s), frames(s, 16), watchdog(s) {}
  Strand strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives the TLS stream
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  FrameChannel frames;
  Timer watchdog;
  std::atomic<bool> pump_started{false};
  std::chrono::milliseconds write_stall_limit{60000};
  // Why the node dropped the connection; the reader reports it in place of its own error.
  std::string drop_reason;
  // The reader's fast path for binary frames (see Reader::set_binary_sink).
  std::function<void(std::string_view)> binary_sink;
  bool consumer_waiting = false;  // a consumer on the strand waits for the channel
  std::uint64_t handed = 0;       // items handed to the channel
  std::uint64_t taken = 0;        // items a consumer on the strand took from it

  tcp::socket::native_handle_type fd() {
    return plain ? beast::get_lowest_layer(*plain).native_handle() : beast::get_lowest_layer(*tls).native_handle();
  }
  Socket& socket() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }
  Outgoing& outgoing() { return plain ? plain->next_layer().outgoing() : tls->next_layer().outgoing(); }
};

// Held by the two halves; when both are gone the socket is closed, which ends the pending read.
struct Shared {
  std::shared_ptr<State> state;
  ~Shared() {
    state->frames.close();
    asio::post(state->strand, [st = state] {
      error_code ignored;
      st->watchdog.cancel();
      st->socket().shutdown(tcp::socket::shutdown_both, ignored);
      st->socket().close(ignored);
    });
  }
};

}  // namespace detail

namespace {

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Reads frames on the strand and hands them over one at a time, so that a reader may stop
// waiting without the socket's read being cancelled half-way through a frame. A binary frame
// that arrives while a consumer on the strand waits with nothing pending goes to the binary sink
// right here. Plain binary frames that lie whole in the read-ahead are taken from there without
// Beast (one transport read for a burst of them); every other frame, and the stream's end or
// error, comes through Beast's read.
template <class Ws>
StrandTask<void> pump_frames(std::shared_ptr<detail::State> st, Ws& ws) {
  auto& reads = ws.next_layer();
  beast::flat_buffer buffer;
  for (;;) {
    PumpItem item;
    bool last = true;
    if (const auto payload = reads.take_binary()) {
      if (st->binary_sink && st->consumer_waiting && st->handed == st->taken) {
        st->binary_sink(*payload);
        continue;
      }
      item = std::optional<Frame>(Frame::binary(std::string(*payload)));
      last = false;
    } else if (reads.fill_helps()) {
      co_await reads.async_fill(continuing(asio::use_awaitable_t<Strand>{}));
      continue;
    } else {
      const auto [ec, n] = co_await ws.async_read(buffer, continuing_tuple);
      if (ec == bws::error::closed) {
        item = std::optional<Frame>(Frame{FrameKind::close, std::string(ws.reason().reason.c_str())});
      } else if (ec && !st->drop_reason.empty()) {
        item = fail(st->drop_reason);
      } else if (is_end_of_stream(ec)) {
        item = std::optional<Frame>();
      } else if (ec) {
        item = fail(fmt::format("WebSocket read failed: {}", ec.message()));
      } else {
        const bool text = ws.got_text();
        if (!text && st->binary_sink && st->consumer_waiting && st->handed == st->taken) {
          // Straight out of the buffer: a flat buffer holds the message in one piece.
          const auto bytes = buffer.cdata();
          st->binary_sink(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
          buffer.consume(n);
          continue;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        buffer.consume(n);
        item = std::optional<Frame>(Frame{text ? FrameKind::text : FrameKind::binary, std::move(data)});
        last = false;
      }
    }
    ++st->handed;
    const error_code no_error;
    const error_code send_ec = std::get<0>(co_await st->frames.async_send(no_error, std::move(item), continuing_tuple));
    // The consumer closes the channel once it has taken the last item: a close here would drop
    // the items it has not taken yet (a closed channel gives none of its buffered ones).
    if (send_ec || last) co_return;
  }
}

StrandTask<void> pump(std::shared_ptr<detail::State> st) {
  if (st->plain) {
    auto& ws = *st->plain;
    co_await pump_frames(std::move(st), ws);
  } else {
    auto& ws = *st->tls;
    co_await pump_frames(std::move(st), ws);
  }
}

StrandTask<void> send_interrupt(std::shared_ptr<detail::State> st) {
  const error_code interrupted = asio::error::interrupted;
  co_await st->frames.async_send(interrupted, PumpItem{}, on_strand_tuple);
}

void close_socket(detail::State& st) {
  error_code ignored;
  st.socket().shutdown(tcp::socket::shutdown_both, ignored);
  st.socket().close(ignored);
}

// Drops the connection at once: a reset, so that unsent data neither holds the close back nor
// stays in the kernel. The reader fails with `reason`.
void drop_connection(detail::State& st, std::string reason) {
  if (st.drop_reason.empty()) st.drop_reason = std::move(reason);
  error_code ignored;
  st.watchdog.cancel();
  st.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  st.socket().close(ignored);
}

std::string stall_text(const detail::State& st) {
  return fmt::format("WebSocket send failed: the peer took no data for {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(st.write_stall_limit).count());
}

// Watches the connection's writes for as long as it is open: when a write to the transport is in
// flight and the peer acknowledges no byte for the whole limit, the connection is dropped (which
// ends the write). While no write is in flight it sets no timer and waits for the next one, so an
// idle connection costs nothing.
StrandTask<void> watch_writes(std::shared_ptr<detail::State> st) {
  using clock = std::chrono::steady_clock;
  const auto limit = st->write_stall_limit;
  const auto tick = std::clamp<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(2000));
  std::uint64_t acked = 0;
  std::uint64_t flushes = 0;
  auto last_progress = clock::now();
  for (;;) {
    Outgoing& out = st->outgoing();
    if (out.flushing) {
      st->watchdog.expires_after(tick);
    } else {
      st->watchdog.expires_at(Timer::time_point::max());
      out.parked_watch = &st->watchdog;
    }
    (void)co_await st->watchdog.async_wait(on_strand_tuple);
    out.parked_watch = nullptr;
    if (!st->socket().is_open()) co_return;
    const auto now_acked = tcp_bytes_acked(st->fd());
    if (!out.flushing || now_acked != acked || out.flushes != flushes) {
      acked = now_acked;
      flushes = out.flushes;
      last_progress = clock::now();
    } else if (clock::now() - last_progress >= limit) {
      drop_connection(*st, stall_text(*st));
      co_return;
    }
  }
}

StrandTask<error_code> write_frame(const std::shared_ptr<detail::State>& st, const Frame& frame) {
  const bool text = frame.kind == FrameKind::text;
  if (st->plain) {
    st->plain->text(text);
    co_return std::get<0>(co_await st->plain->async_write(asio::buffer(frame.data), continuing_tuple));
  }
  st->tls->text(text);
  co_return std::get<0>(co_await st->tls->async_write(asio::buffer(frame.data), continuing_tuple));
}

Result<void> send_failure(const detail::State& st, const error_code& ec) {
  if (!st.drop_reason.empty()) return fail(st.drop_reason);
  return fail(fmt::format("WebSocket send failed: {}", ec.message()));
}

// The frames go out one after the other; all but the last are held in the gathering stream.
StrandTask<Result<void>> write_batch(std::shared_ptr<detail::State> st, std::deque<Frame>* frames) {
  std::size_t count = frames->size();
  bool refused = false;
  for (std::size_t i = 0; i < count; ++i) {
    if ((*frames)[i].kind == FrameKind::close) {
      count = i;
      refused = true;
      break;
    }
  }
  Outgoing& out = st->outgoing();
  Result<void> result;
  for (std::size_t i = 0; i < count; ++i) {
    out.hold = i + 1 < count;
    const error_code ec = co_await write_frame(st, (*frames)[i]);
    if (ec) {
      result = send_failure(*st, ec);
      break;
    }
  }
  out.hold = false;
  if (result && refused) result = fail("WebSocket send: close frames are not sent");
  co_return result;
}

// Frames go out as soon as they are written: the relay's events are small and often follow one
// another before the last was acknowledged, which Nagle's algorithm would hold back.
template <class Socket>
void no_send_delay(Socket& socket) {
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

std::unexpected<ConnectError> connect_fail(std::string text, std::optional<unsigned> status = {}) {
  return std::unexpected(ConnectError{Error(std::move(text)), status});
}

struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string resource;  // path and query
};

std::expected<Target, ConnectError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return connect_fail(fmt::format("invalid WebSocket URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  const std::string scheme(u.scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return connect_fail(fmt::format("invalid WebSocket URL: unsupported scheme \"{}\"", scheme));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return connect_fail("invalid WebSocket URL: no host");
  if (u.has_userinfo()) return connect_fail("invalid WebSocket URL: user information is not allowed");
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                         : std::string(u.host());
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.secure ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

template <class Ws>
void set_decorator(Ws& ws, const std::vector<std::pair<std::string, std::string>>& headers) {
  ws.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
    // Only the upgrade's own fields and the caller's headers go out.
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

template <class Ws>
Task<std::expected<void, ConnectError>> upgrade(Ws& ws, const Target& t) {
  bws::response_type response;
  error_code ec;
  ec = std::get<0>(co_await ws.async_handshake(response, t.host_header, t.resource, use_tuple));
  if (ec == bws::error::upgrade_declined || (ec && response.result_int() != 0 && response.result_int() != 101)) {
    const unsigned status = response.result_int();
    co_return connect_fail(fmt::format("WebSocket upgrade refused with HTTP status {}", status), status);
  }
  if (ec) co_return connect_fail(fmt::format("WebSocket upgrade failed: {}", ec.message()));
  co_return std::expected<void, ConnectError>{};
}

std::expected<std::shared_ptr<ssl::context>, ConnectError> make_tls_context(
    const std::optional<std::string>& trust_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (trust_pem) {
    ctx->add_certificate_authority(asio::buffer(*trust_pem), ec);
  } else {
    const auto roots = web_roots_pem();
    ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  }
  if (ec) return connect_fail(fmt::format("TLS trust roots could not be loaded: {}", ec.message()));
  return ctx;
}

// What an abort must reach of an attempt in progress. Used on the attempt's strand only.
struct Attempt {
  bool aborted = false;
  Resolver* resolver = nullptr;
  std::shared_ptr<detail::State> state;  // set once its stream exists
};

std::unexpected<ConnectError> aborted_fail() { return connect_fail("WebSocket connect aborted"); }

Task<ConnectResult> connect_on_strand(Strand strand, ConnectOptions options, std::shared_ptr<Attempt> attempt) {
  auto target = parse_target(options.url);
  if (!target) co_return std::unexpected(target.error());
  for (const auto& [name, value] : options.headers) {
    if (auto ok = check_header_value(name, value); !ok) co_return connect_fail(ok.error().message());
  }

  if (attempt->aborted) co_return aborted_fail();
  Resolver resolver(strand);
  attempt->resolver = &resolver;
  error_code ec;
  auto resolved = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  attempt->resolver = nullptr;
  if (attempt->aborted) co_return aborted_fail();
  ec = std::get<0>(resolved);
  auto endpoints = std::get<1>(std::move(resolved));
  if (ec)
    co_return connect_fail(fmt::format("WebSocket connect failed: cannot resolve {}: {}", target->host, ec.message()));

  auto state = std::make_shared<detail::State>(strand);
  state->write_stall_limit = options.write_stall_limit;
  if (!target->secure) {
    state->plain = std::make_unique<PlainStream>(strand);
    attempt->state = state;
    auto& tcp_layer = beast::get_lowest_layer(*state->plain);
    ec = std::get<0>(co_await asio::async_connect(tcp_layer, endpoints, use_tuple));
    if (ec)
      co_return connect_fail(
          fmt::format("WebSocket connect to {}:{} failed: {}", target->host, target->port, ec.message()));
    no_send_delay(tcp_layer);
    set_decorator(*state->plain, options.headers);
    auto up = co_await upgrade(*state->plain, *target);
    if (!up) co_return std::unexpected(up.error());
    state->plain->next_layer().start_frames();
  } else {
    auto ctx = make_tls_context(options.trust_pem);
    if (!ctx) co_return std::unexpected(ctx.error());
    state->tls_context = *ctx;
    state->tls = std::make_unique<TlsStream>(strand, *state->tls_context);
    attempt->state = state;
    auto& tls_layer = state->tls->next_layer().next_layer();
    SSL* ssl_handle = tls_layer.native_handle();
    error_code addr_ec;
    const auto address = asio::ip::make_address(target->host, addr_ec);
    if (addr_ec) {
      // SNI and name check for a DNS name; a literal address is checked against the
      // certificate's IP entries and sends no SNI.
      if (!SSL_set_tlsext_host_name(ssl_handle, target->host.c_str()) ||
          !SSL_set1_host(ssl_handle, target->host.c_str())) {
        co_return connect_fail("TLS set-up failed: host name not usable");
      }
    } else {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
      if (!X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str())) {
        co_return connect_fail("TLS set-up failed: address not usable");
      }
    }
    auto& tcp_layer = beast::get_lowest_layer(*state->tls);
    ec = std::get<0>(co_await asio::async_connect(tcp_layer, endpoints, use_tuple));
    if (ec)
      co_return connect_fail(
          fmt::format("WebSocket connect to {}:{} failed: {}", target->host, target->port, ec.message()));
    no_send_delay(tcp_layer);
    ec = std::get<0>(co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple));
    if (ec) {
      std::string detail = ec.message();
      const long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      co_return connect_fail(fmt::format("TLS handshake with {} failed: {}", target->host, detail));
    }
    set_decorator(*state->tls, options.headers);
    auto up = co_await upgrade(*state->tls, *target);
    if (!up) co_return std::unexpected(up.error());
    state->tls->next_layer().start_frames();
  }

  // An abort that came while the last step completed still wins.
  if (attempt->aborted) co_return aborted_fail();
  attempt->state.reset();
  asio::co_spawn(state->strand, watch_writes(state), asio::detached);
  auto shared = std::make_shared<detail::Shared>();
  shared->state = std::move(state);
  co_return Connection{Reader(shared), Writer(shared)};
}

void start_pump(detail::State& st, const std::shared_ptr<detail::State>& shared_state) {
  if (!st.pump_started.exchange(true)) asio::co_spawn(st.strand, pump(shared_state), asio::detached);
}

// Takes the next item of the channel; a consumer on the strand lets the pump feed binary frames
// to the sink meanwhile.
Task<std::pair<error_code, PumpItem>> take(std::shared_ptr<detail::Shared> shared) {
  auto& st = *shared->state;
  start_pump(st, shared->state);
  const bool on_strand = st.strand.running_in_this_thread();
  if (on_strand) st.consumer_waiting = true;
  auto [ec, item] = co_await st.frames.async_receive(use_tuple);
  if (!ec && (!item || !*item || (*item)->kind == FrameKind::close)) st.frames.close();  // the stream's end
  if (on_strand) {
    st.consumer_waiting = false;
    if (ec != asio::error::operation_aborted && ec != asio::experimental::error::channel_cancelled) ++st.taken;
  }
  co_return std::pair<error_code, PumpItem>(ec, std::move(item));
}

}  // namespace

Result<void> check_header_value(const std::string& name, const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return fail(fmt::format("invalid value for header \"{}\": control characters are not allowed", name));
    }
  }
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return fail("invalid header name");
  }
  return {};
}

Task<Result<std::optional<Frame>>> Reader::read() {
  if (!shared_) co_return fail("WebSocket read failed: no connection");
  for (;;) {
    auto [ec, item] = co_await take(shared_);
    if (ec == asio::error::interrupted) continue;  // meant for `next`
    if (ec == asio::experimental::error::channel_closed) co_return std::optional<Frame>();
    if (ec) throw boost::system::system_error(ec);  // cancellation of the waiting reader
    co_return std::move(item);
  }
}

Task<ReadOutcome> Reader::next() {
  if (!shared_) co_return ReadOutcome{false, fail("WebSocket read failed: no connection")};
  auto [ec, item] = co_await take(shared_);
  if (ec == asio::error::interrupted) co_return ReadOutcome{true, std::optional<Frame>()};
  if (ec == asio::experimental::error::channel_closed) co_return ReadOutcome{false, std::optional<Frame>()};
  if (ec) throw boost::system::system_error(ec);  // cancellation of the waiting reader
  co_return ReadOutcome{false, std::move(item)};
}

void Reader::interrupt() const {
  if (!shared_) return;
  asio::post(shared_->state->strand, [st = shared_->state] {
    ++st->handed;
    asio::co_spawn(st->strand, send_interrupt(st), asio::detached);
  });
}

void Reader::set_binary_sink(std::function<void(std::string_view)> sink) const {
  if (!shared_) return;
  auto& st = *shared_->state;
  if (st.strand.running_in_this_thread()) {
    st.binary_sink = std::move(sink);
    return;
  }
  asio::post(st.strand, [st = shared_->state, sink = std::move(sink)]() mutable { st->binary_sink = std::move(sink); });
}

ConnectionStrand Reader::strand() const { return shared_->state->strand; }

Task<Result<void>> Writer::send(Frame frame) {
  std::deque<Frame> one;
  one.push_back(std::move(frame));
  co_return co_await send_all(one);
}

Task<Result<void>> Writer::send_all(std::deque<Frame>& frames) {
  if (!shared_) co_return fail("WebSocket send failed: no connection");
  if (frames.empty()) co_return Result<void>{};
  auto st = shared_->state;
  co_return co_await asio::co_spawn(st->strand, write_batch(st, &frames), asio::use_awaitable);
}

Executor Writer::executor() const { return shared_->state->strand; }

ConnectionStrand Writer::strand() const { return shared_->state->strand; }

void Writer::close(std::string reason) const {
  if (!shared_) return;
  if (reason.empty()) reason = "WebSocket connection dropped by the node";
  asio::post(shared_->state->strand,
             [st = shared_->state, reason = std::move(reason)]() mutable { drop_connection(*st, std::move(reason)); });
}

std::function<void(std::string)> Writer::dropper() const {
  std::weak_ptr<detail::Shared> weak = shared_;
  return [weak](std::string reason) {
    if (auto shared = weak.lock()) Writer(std::move(shared)).close(std::move(reason));
  };
}

namespace {
// Waits for the reason to abort, then closes whatever the attempt has opened so far.
Task<std::string> abort_attempt(Strand strand, std::shared_ptr<Attempt> attempt, Task<std::string> reason) {
  std::string text = co_await std::move(reason);
  asio::post(strand, [attempt] {
    attempt->aborted = true;
    if (attempt->resolver) attempt->resolver->cancel();
    if (attempt->state) close_socket(*attempt->state);
  });
  co_return text;
}
}  // namespace

Task<ConnectResult> connect(ConnectOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const Executor ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(pool_of(ex));
  auto attempt = std::make_shared<Attempt>();
  auto abort_when = std::move(options.abort_when);
  options.abort_when = nullptr;
  if (!abort_when)
    co_return co_await asio::co_spawn(strand, connect_on_strand(strand, std::move(options), attempt),
                                      asio::use_awaitable);
  // The attempt is a task of its own whose end is awaited, never cancelled: a co_spawn onto
  // another executor must not be cancelled in this Asio (its cancellation can outlive it).
  auto task = runtime::spawn_on_strand(strand, connect_on_strand(strand, std::move(options), attempt));
  auto outcome = co_await (task.join() || abort_attempt(strand, attempt, abort_when()));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  auto ended = co_await task.join();      // quick: the socket is closed
  if (ended) co_return std::move(ended);  // connected just before the abort landed
  co_return connect_fail(std::move(std::get<1>(outcome)));
}

}  // namespace runtime::websocket
