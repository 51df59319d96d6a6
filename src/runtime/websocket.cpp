// The only translation unit of the client that includes Beast.
#include "runtime/websocket.hpp"

#include "runtime/spawn.hpp"
#include "runtime/tcp_progress.hpp"
#include "runtime/web_roots.hpp"

#include <boost/asio/as_tuple.hpp>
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

#include <atomic>

namespace runtime::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = bws::stream<beast::tcp_stream>;
using TlsStream = bws::stream<beast::ssl_stream<beast::tcp_stream>>;
using PumpItem = Result<std::optional<Frame>>;
using FrameChannel = asio::experimental::concurrent_channel<void(error_code, PumpItem)>;
// Results come back as values: no completion handler writes through a pointer into a frame.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

namespace detail {

// Everything of one connection; used only on its strand, except the channel (thread-safe).
struct State {
  explicit State(Strand s) : strand(s), frames(s, 0) {}
  Strand strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives the TLS stream
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  FrameChannel frames;
  std::atomic<bool> pump_started{false};
  std::chrono::milliseconds write_stall_limit{60000};
  // Why the node dropped the connection; the reader reports it in place of its own error.
  std::string drop_reason;

  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket() : beast::get_lowest_layer(*tls).socket();
  }
};

// Held by the two halves; when both are gone the socket is closed, which ends the pending read.
struct Shared {
  std::shared_ptr<State> state;
  ~Shared() {
    state->frames.close();
    asio::post(state->strand, [st = state] {
      error_code ignored;
      st->socket().shutdown(tcp::socket::shutdown_both, ignored);
      st->socket().close(ignored);
    });
  }
};

}  // namespace detail

namespace {

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

// Reads frames on the strand and hands them over one at a time, so that a reader may stop
// waiting without the socket's read being cancelled half-way through a frame.
Task<void> pump(std::shared_ptr<detail::State> st) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (st->plain) {
      std::tie(ec, n) = co_await st->plain->async_read(buffer, use_tuple);
    } else {
      std::tie(ec, n) = co_await st->tls->async_read(buffer, use_tuple);
    }
    PumpItem item;
    bool last = true;
    if (ec == bws::error::closed) {
      const auto& reason = st->plain ? st->plain->reason() : st->tls->reason();
      item = std::optional<Frame>(Frame{FrameKind::close, std::string(reason.reason.c_str())});
    } else if (ec && !st->drop_reason.empty()) {
      item = fail(st->drop_reason);
    } else if (is_end_of_stream(ec)) {
      item = std::optional<Frame>();
    } else if (ec) {
      item = fail(fmt::format("WebSocket read failed: {}", ec.message()));
    } else {
      const bool text = st->plain ? st->plain->got_text() : st->tls->got_text();
      item = std::optional<Frame>(
          Frame{text ? FrameKind::text : FrameKind::binary, beast::buffers_to_string(buffer.data())});
      buffer.consume(n);
      last = false;
    }
    const error_code no_error;
    const error_code send_ec = std::get<0>(co_await st->frames.async_send(no_error, std::move(item), use_tuple));
    if (send_ec || last) {
      st->frames.close();
      co_return;
    }
  }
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
  st.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  st.socket().close(ignored);
}

std::string stall_text(const detail::State& st) {
  return fmt::format("WebSocket send failed: the peer took no data for {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(st.write_stall_limit).count());
}

// Watches a send in flight: when the peer acknowledges no byte for the whole limit, the socket
// is closed (which ends the send) and the watch returns.
Task<void> watch_write_progress(std::shared_ptr<detail::State> st) {
  using clock = std::chrono::steady_clock;
  const auto limit = st->write_stall_limit;
  const auto tick = std::clamp<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(5),
                                                           std::chrono::milliseconds(2000));
  asio::steady_timer timer(st->strand);
  auto acked = tcp_bytes_acked(st->socket().native_handle());
  auto last_progress = clock::now();
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now_acked = tcp_bytes_acked(st->socket().native_handle());
    if (now_acked != acked) {
      acked = now_acked;
      last_progress = clock::now();
    } else if (clock::now() - last_progress >= limit) {
      drop_connection(*st, stall_text(*st));
      co_return;
    }
  }
}

Task<error_code> write_frame(std::shared_ptr<detail::State> st, Frame frame) {
  const bool text = frame.kind == FrameKind::text;
  if (st->plain) {
    st->plain->text(text);
    co_return std::get<0>(co_await st->plain->async_write(asio::buffer(frame.data), use_tuple));
  }
  st->tls->text(text);
  co_return std::get<0>(co_await st->tls->async_write(asio::buffer(frame.data), use_tuple));
}

Task<Result<void>> write_on_strand(std::shared_ptr<detail::State> st, Frame frame) {
  using namespace asio::experimental::awaitable_operators;
  if (frame.kind == FrameKind::close) co_return fail("WebSocket send: close frames are not sent");
  auto outcome = co_await (write_frame(st, std::move(frame)) || watch_write_progress(st));
  if (outcome.index() == 1) co_return fail(stall_text(*st));
  const error_code ec = std::get<0>(outcome);
  if (ec) co_return fail(fmt::format("WebSocket send failed: {}", ec.message()));
  co_return Result<void>{};
}

std::unexpected<ConnectError> connect_fail(std::string text, std::optional<unsigned> status = {}) {
  return std::unexpected(ConnectError{Error(std::move(text)), status});
}

struct Target {
  bool secure = false;
  std::string host;       // without brackets
  std::string port;
  std::string host_header;
  std::string resource;   // path and query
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
  if (ec == bws::error::upgrade_declined ||
      (ec && response.result_int() != 0 && response.result_int() != 101)) {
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
  tcp::resolver* resolver = nullptr;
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
  tcp::resolver resolver(strand);
  attempt->resolver = &resolver;
  error_code ec;
  auto resolved = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  attempt->resolver = nullptr;
  if (attempt->aborted) co_return aborted_fail();
  ec = std::get<0>(resolved);
  auto endpoints = std::get<1>(std::move(resolved));
  if (ec) co_return connect_fail(fmt::format("WebSocket connect failed: cannot resolve {}: {}", target->host, ec.message()));

  auto state = std::make_shared<detail::State>(strand);
  state->write_stall_limit = options.write_stall_limit;
  if (!target->secure) {
    state->plain = std::make_unique<PlainStream>(strand);
    attempt->state = state;
    auto& tcp_layer = beast::get_lowest_layer(*state->plain);
    ec = std::get<0>(co_await tcp_layer.async_connect(endpoints, use_tuple));
    if (ec) co_return connect_fail(fmt::format("WebSocket connect to {}:{} failed: {}", target->host, target->port, ec.message()));
    set_decorator(*state->plain, options.headers);
    auto up = co_await upgrade(*state->plain, *target);
    if (!up) co_return std::unexpected(up.error());
  } else {
    auto ctx = make_tls_context(options.trust_pem);
    if (!ctx) co_return std::unexpected(ctx.error());
    state->tls_context = *ctx;
    state->tls = std::make_unique<TlsStream>(strand, *state->tls_context);
    attempt->state = state;
    auto& tls_layer = state->tls->next_layer();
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
    ec = std::get<0>(co_await tcp_layer.async_connect(endpoints, use_tuple));
    if (ec) co_return connect_fail(fmt::format("WebSocket connect to {}:{} failed: {}", target->host, target->port, ec.message()));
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
  }

  // An abort that came while the last step completed still wins.
  if (attempt->aborted) co_return aborted_fail();
  attempt->state.reset();
  auto shared = std::make_shared<detail::Shared>();
  shared->state = std::move(state);
  co_return Connection{Reader(shared), Writer(shared)};
}

Task<PumpItem> receive(std::shared_ptr<detail::Shared> shared) {
  auto& st = *shared->state;
  if (!st.pump_started.exchange(true)) {
    asio::co_spawn(st.strand, pump(shared->state), asio::detached);
  }
  auto [ec, item] = co_await st.frames.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_closed) co_return std::optional<Frame>();
  if (ec) throw boost::system::system_error(ec);  // cancellation of the waiting reader
  co_return std::move(item);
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
  co_return co_await receive(shared_);
}

Task<Result<void>> Writer::send(Frame frame) {
  if (!shared_) co_return fail("WebSocket send failed: no connection");
  auto st = shared_->state;
  if (st->strand.running_in_this_thread()) co_return co_await write_on_strand(st, std::move(frame));
  co_return co_await asio::co_spawn(st->strand, write_on_strand(st, std::move(frame)), asio::use_awaitable);
}

Executor Writer::executor() const { return shared_->state->strand; }

void Writer::close(std::string reason) const {
  if (!shared_) return;
  if (reason.empty()) reason = "WebSocket connection dropped by the node";
  asio::post(shared_->state->strand, [st = shared_->state, reason = std::move(reason)]() mutable {
    drop_connection(*st, std::move(reason));
  });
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
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto attempt = std::make_shared<Attempt>();
  auto abort_when = std::move(options.abort_when);
  options.abort_when = nullptr;
  if (!abort_when)
    co_return co_await asio::co_spawn(strand, connect_on_strand(strand, std::move(options), attempt), asio::use_awaitable);
  // The attempt is a task of its own whose end is awaited, never cancelled: a co_spawn onto
  // another executor must not be cancelled in this Asio (its cancellation can outlive it).
  auto task = runtime::spawn(strand, connect_on_strand(strand, std::move(options), attempt));
  auto outcome = co_await (task.join() || abort_attempt(strand, attempt, abort_when()));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  auto ended = co_await task.join();  // quick: the socket is closed
  if (ended) co_return std::move(ended);  // connected just before the abort landed
  co_return connect_fail(std::move(std::get<1>(outcome)));
}

}  // namespace runtime::websocket
