// Beast lives only in this file: it compiles slowly.
#include "support/https_fake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {
// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Header names are matched without regard to case. When a header was sent more than once, the
// first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// State shared by the test's thread and the server's threads. The mutex guards the request list,
// the connection count, the queued answers and the handlers. tls and port are set before the
// threads start and not changed afterwards, so they are read without it.
struct HttpsFake::Impl {
  // The TLS context outlives the io_context: destroying the io_context destroys the connections
  // still pending (a stalled answer), whose streams use the context.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  // Built on io and declared after it, so it is destroyed first.
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  // Mutable, because const readers such as requests() lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  // Keyed by method and path, without the query.
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedResponse>> queued;
  std::map<std::pair<std::string, std::string>, Handler> handlers;

  // Records the request, then picks the answer: the oldest queued one, else the handler, else a
  // 404. With two answers pushed for GET /a and a handler set, the first two requests get the
  // pushed ones and the third reaches the handler.
  ScriptedResponse answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      recorded.notify_all();
      auto key = std::make_pair(req.method, req.path);
      // A used-up queue stays in the map, so finding the key is not enough.
      if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
        ScriptedResponse r = std::move(q->second.front());
        q->second.pop_front();
        return r;
      }
      if (auto h = handlers.find(key); h != handlers.end()) handler = h->second;
    }
    // Called on a copy and without the lock, so a handler may itself call push() or requests()
    // without a deadlock. Two connections can run the same handler at once, so any state it shares
    // needs its own protection.
    if (handler) return handler(req);
    return ScriptedResponse{.status = 404, .body = "no scripted answer", .content_type = "text/plain"};
  }
};

namespace {

// Both stream kinds give access to their TCP socket here, so write_raw can close either one.
tcp::socket& lowest_socket(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }
tcp::socket& lowest_socket(beast::tcp_stream& s) { return s.socket(); }

// Writes a hand-made answer: chosen or no Content-Length, the body, optional zero fill, then
// closes (or resets) the connection.
template <class Stream>
awaitable<void> write_raw(Stream& stream, const ScriptedResponse& r) {
  // The head is put together as text because its length may contradict the body on purpose, which
  // a prepared Beast message would not allow.
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     (r.reason.empty() ? std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status)))
                                       : r.reason) +
                     "\r\n";
  if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  // A declared length wins over everything. With a body of 10 bytes and 100 declared, the client
  // sees the connection end 90 bytes early. With close_delimited and no declared length, the end
  // of the connection marks the end of the body.
  if (r.declared_length) head += "Content-Length: " + std::to_string(*r.declared_length) + "\r\n";
  else if (!r.close_delimited) head += "Content-Length: " + std::to_string(r.body.size() + r.zero_fill) + "\r\n";
  head += "Connection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
  if (!r.body.empty()) co_await asio::async_write(stream, asio::buffer(r.body), use_awaitable);
  // One block is reused for the whole fill: at most 1 MiB, or a single byte when dripping. A fill
  // of 3 MiB takes three writes; a fill of 5 with a drip of 10 ms takes five one-byte writes, each
  // after a pause.
  std::string zeros(std::min<std::uint64_t>(r.zero_fill, r.drip.count() > 0 ? 1 : 1 << 20), '\0');
  for (std::uint64_t left = r.zero_fill; left > 0;) {
    if (r.drip.count() > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, r.drip);
      co_await pause.async_wait(use_awaitable);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    co_await asio::async_write(stream, asio::buffer(zeros.data(), n), use_awaitable);
    left -= n;
  }
  auto& socket = lowest_socket(stream);
  boost::system::error_code ignored;
  if (r.reset_after_body) {
    // Let the client take in what was sent (a reset discards unread data), then close with a zero
    // linger, which sends a reset instead of an orderly end.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(use_awaitable);
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
    co_return;
  }
  // Must be decided at compile time, as only the TLS stream has async_shutdown. Its error is
  // dropped because the client may close without answering the TLS close.
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>)
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ignored));
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Serves one connection until an answer ends it or the client stops keeping it alive. A client
// that closes makes async_read throw, which serve_connection catches.
template <class Stream>
awaitable<void> serve_requests(HttpsFake::Impl* impl, Stream& stream) {
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each round needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    // Raised to 256 MiB, above Beast's default, so that large uploads can be recorded.
    parser.body_limit(256u * 1024 * 1024);
    co_await bhttp::async_read(stream, buffer, parser, use_awaitable);
    auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // "/a?x=1" gives "/a". Without a question mark, find returns npos and substr keeps the whole
    // target.
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = req.body();
    const bool keep_alive = req.keep_alive();

    ScriptedResponse scripted = impl->answer(rec);
    // The request is already recorded. Returning destroys the stream, which closes the connection
    // without a single byte of answer.
    if (scripted.drop) co_return;
    if (scripted.stall || scripted.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // This time is never reached, so the coroutine stays suspended until the io_context is
      // destroyed.
      if (scripted.stall) timer.expires_at(asio::steady_timer::time_point::max());
      else timer.expires_after(scripted.delay);
      co_await timer.async_wait(use_awaitable);
    }

    // These options need the hand-written answer, after which the connection is closed. A declared
    // length of 0 counts, since it is the optional being set that matters. A drip on its own does
    // not lead here; it paces the zero fill.
    if (scripted.declared_length || scripted.close_delimited || scripted.zero_fill || scripted.reset_after_body) {
      co_await write_raw(stream, scripted);
      co_return;
    }

    bhttp::response<bhttp::string_body> res;
    res.version(11);
    // The numeric overload also takes status codes that Beast has no name for.
    res.result(static_cast<unsigned>(scripted.status));
    if (!scripted.reason.empty()) res.reason(scripted.reason);
    if (!scripted.content_type.empty()) res.set(bhttp::field::content_type, scripted.content_type);
    // insert keeps repeated names, so two Set-Cookie headers both go out, where set would replace
    // the first.
    for (const auto& [k, v] : scripted.headers) res.insert(k, v);
    res.body() = std::move(scripted.body);
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, use_awaitable);
    if (!keep_alive) co_return;
  }
}

awaitable<void> serve_connection(HttpsFake::Impl* impl, tcp::socket socket) {
  // An exception derived from std::exception that a test's handler throws also ends here, and the
  // client sees just a closed connection.
  try {
    if (impl->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
      co_await serve_requests(impl, stream);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_requests(impl, stream);
    }
  } catch (const std::exception&) {
    // The peer went away or refused our certificate: nothing to do.
  }
}

// Connections are counted on accept, before any TLS handshake, so a client that refuses the
// certificate is counted too. Each connection gets its own coroutine, so a stalled one does not
// hold up the next accept.
awaitable<void> accept_loop(HttpsFake::Impl* impl) {
  for (;;) {
    tcp::socket socket = co_await impl->acceptor.async_accept(use_awaitable);
    {
      std::lock_guard lock(impl->mutex);
      ++impl->connections;
    }
    asio::co_spawn(impl->io, serve_connection(impl, std::move(socket)), asio::detached);
  }
}

// Port 0 lets the system choose a free one, which can be read back after bind. The socket already
// listens when the constructor returns, so a client can connect at once.
void start(HttpsFake::Impl& impl) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  asio::co_spawn(impl.io, accept_loop(&impl), [](std::exception_ptr) {});
  // With two threads, a handler that blocks one of them leaves the other to serve the remaining
  // connections.
  for (int i = 0; i < 2; ++i) impl.threads.emplace_back([&impl] { impl.io.run(); });
}

}  // namespace

HttpsFake::HttpsFake(CertKey certificate) : impl_(std::make_unique<Impl>()) {
  // The context must be complete before start(), since serve_connection picks TLS or plain by
  // whether it is set.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3);
  impl_->tls->use_certificate_chain(asio::buffer(certificate.cert_pem));
  impl_->tls->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  start(*impl_);
}

HttpsFake::HttpsFake(PlainTag) : impl_(std::make_unique<Impl>()) { start(*impl_); }

// stop() makes both run() calls return without finishing pending answers. The threads must be
// joined before Impl goes, as they use it and a joinable std::thread may not be destroyed. A
// handler still running delays this.
HttpsFake::~HttpsFake() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t HttpsFake::port() const noexcept { return impl_->port; }

std::string HttpsFake::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Same server under its host name, for clients that treat a name and an address differently, as
// certificate checks do.
std::string HttpsFake::localhost_origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->port);
}

void HttpsFake::push(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(response));
}

// Replaces an earlier handler for the same method and path. Answers already queued for them still
// go first.
void HttpsFake::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns a copy, so the caller can look through it while more requests arrive.
std::vector<RecordedRequest> HttpsFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsFake::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t HttpsFake::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Requests recorded before the call count as well, and false means the time ran out. A request is
// recorded before its answer is chosen, so true does not mean the client has been answered.
bool HttpsFake::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace test_support
