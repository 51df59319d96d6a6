/*
 * Runs a WebSocket server on one background thread that drives an io context, while tests call in
 * from their own threads. Each accepted socket passes through an optional TLS handshake and the
 * upgrade, then stays in a read loop that appends to its record. Records and sessions share one
 * index and are guarded by one mutex; a condition variable wakes waiting tests when they change.
 * Outgoing frames travel the other way: they are posted to the io thread, queued in the session
 * and written one after another.
 */
#include "support/relay_fake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct Record {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point connected_at;
  std::vector<RelayFrame> frames;
  // True from the start for a refused upgrade; otherwise set when the accept fails or the read
  // loop stops.
  bool ended = false;
};

// Makes co_await return the error code as the first tuple element instead of throwing, so each
// coroutine decides itself how to end.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class OutKind { text, binary, ping, close, reset };
struct Out {
  OutKind kind;
  std::string data;
};

// Hides whether the stream is plain or TLS, so that one vector can hold both kinds of session.
class SessionBase {
public:
  virtual ~SessionBase() = default;
  virtual void push(Out out) = 0;  // called on the io thread
};

}  // namespace

struct RelayFake::Impl {
  // Declared first so that it outlives every TLS stream still held by the io context.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  unsigned upgrade_status = 101;
  std::vector<Record> records;
  std::vector<std::shared_ptr<SessionBase>> sessions;  // same index as records; null when refused

  void notify() { changed.notify_all(); }

  // The predicate runs with mu held, so it must read the members directly: calling a RelayFake
  // accessor from it would lock the same non-recursive mutex twice.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }

  // Throws in the calling test thread when the index is unknown, or when its connection was
  // refused, is not yet accepted or has ended.
  void post(std::size_t i, Out out) {
    std::shared_ptr<SessionBase> s;
    {
      std::lock_guard lock(mu);
      if (i >= sessions.size() || !sessions[i]) throw std::out_of_range("no such relay connection");
      s = sessions[i];
    }
    // The session's queue and socket are touched only on the io thread and so need no lock. The
    // captured pointer keeps the session alive even if mark_ended drops it from the vector first.
    asio::post(io, [s, out = std::move(out)]() mutable { s->push(std::move(out)); });
  }

  void record_frame(std::size_t i, RelayFrame f) {
    {
      std::lock_guard lock(mu);
      records[i].frames.push_back(std::move(f));
    }
    notify();
  }
  void mark_ended(std::size_t i) {
    {
      std::lock_guard lock(mu);
      records[i].ended = true;
      // From here on post() throws for this index. Coroutines that still hold the session keep it
      // alive until they finish.
      sessions[i].reset();
    }
    notify();
  }
};

namespace {

template <class Ws>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
public:
  template <class... Args>
  Session(RelayFake::Impl* impl, std::size_t index, Args&&... args)
      : impl_(impl), index_(index), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  void push(Out out) override {
    // A reset skips the queue, so frames still waiting there are not sent first. Linger with a
    // zero timeout makes close() send a TCP reset; the pending read then fails and read_loop marks
    // the connection ended.
    if (out.kind == OutKind::reset) {
      auto& sock = beast::get_lowest_layer(ws_).socket();
      error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      return;
    }
    queue_.push_back(std::move(out));
    // A WebSocket stream allows one write at a time, so a running loop is left to pick up the new
    // entry. Without the flag, two quick pushes would start two overlapping writes.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(impl_->io, write_loop(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    while (!self->queue_.empty()) {
      // Moved into the coroutine frame, which must own the bytes until the asynchronous write has
      // finished.
      Out out = std::move(self->queue_.front());
      self->queue_.pop_front();
      error_code ec;
      switch (out.kind) {
        case OutKind::text:
        case OutKind::binary:
          // The text or binary mode sticks to the stream, so it is set again before each message.
          self->ws_.text(out.kind == OutKind::text);
          ec = std::get<0>(co_await self->ws_.async_write(asio::buffer(out.data), use_tuple));
          break;
        case OutKind::ping: ec = std::get<0>(co_await self->ws_.async_ping(bws::ping_data(out.data), use_tuple)); break;
        case OutKind::close:
          ec = std::get<0>(co_await self->ws_.async_close(bws::close_code::normal, use_tuple));
          break;
        case OutKind::reset: break;
      }
      if (ec) break;
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) {
    auto impl = self->impl_;
    const std::size_t i = self->index_;
    // Pongs do not come out of async_read as messages; this callback sees them while a read is in
    // progress. It captures impl and the index rather than self, because a session that owned a
    // pointer to itself would not be freed.
    self->ws_.control_callback([impl, i](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong)
        impl->record_frame(i, {RelayFrame::pong, std::string(payload), std::chrono::steady_clock::now()});
    });
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      ec = std::get<0>(co_await self->ws_.async_read(buffer, use_tuple));
      if (ec) {
        // This error means a proper WebSocket close. A reset or a cut connection gives another
        // error and leaves no close entry, so a test can tell the two apart.
        if (ec == bws::error::closed) impl->record_frame(i, {RelayFrame::close, "", std::chrono::steady_clock::now()});
        break;
      }
      impl->record_frame(i, {self->ws_.got_text() ? RelayFrame::text : RelayFrame::binary,
                             beast::buffers_to_string(buffer.data()), std::chrono::steady_clock::now()});
      // async_read appends to the buffer; without this, "a" followed by "b" would be recorded as
      // "a" and "ab".
      buffer.consume(buffer.size());
    }
    impl->mark_ended(i);
  }

private:
  RelayFake::Impl* impl_;
  std::size_t index_;
  Ws ws_;
  std::deque<Out> queue_;
  bool writing_ = false;
};

// Reads the upgrade request, records it, then refuses or accepts it.
template <class Ws, class Stream>
asio::awaitable<void> serve(RelayFake::Impl* impl, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  error_code ec;
  ec = std::get<0>(co_await http::async_read(stream, buffer, request, use_tuple));
  // A connection without a complete HTTP request gets no record and so does not shift the indexes
  // of others.
  if (ec) co_return;
  std::size_t index;
  unsigned status;
  {
    std::lock_guard lock(impl->mu);
    Record r;
    for (const auto& field : request)
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.connected_at = std::chrono::steady_clock::now();
    // The index is taken and both vectors grow under the same lock, which keeps them equally long.
    // The session slot stays null until the upgrade is accepted.
    index = impl->records.size();
    status = impl->upgrade_status;
    if (status != 101) r.ended = true;
    impl->records.push_back(std::move(r));
    impl->sessions.push_back(nullptr);
  }
  if (status != 101) {
    http::response<http::string_body> res{static_cast<http::status>(status), request.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.prepare_payload();
    res.keep_alive(false);
    ec = std::get<0>(co_await http::async_write(stream, res, use_tuple));
    impl->notify();
    co_return;
  }
  auto session = std::make_shared<Session<Ws>>(impl, index, std::move(stream));
  // The session is not yet in the vector here, so a test cannot queue a frame ahead of the 101
  // answer.
  ec = std::get<0>(co_await session->ws().async_accept(request, use_tuple));
  if (ec) {
    impl->mark_ended(index);
    co_return;
  }
  {
    std::lock_guard lock(impl->mu);
    impl->sessions[index] = session;
  }
  // Wakes wait_for_connections, whose condition needs the session pointer stored just above.
  impl->notify();
  co_await Session<Ws>::read_loop(session);
}

asio::awaitable<void> accept_loop(RelayFake::Impl* impl) {
  for (;;) {
    auto accepted = co_await impl->acceptor.async_accept(use_tuple);
    const error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::get<1>(std::move(accepted));
    if (ec) co_return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // answers go out at once, as from a real relay
    if (!impl->tls) {
      asio::co_spawn(impl->io, serve<bws::stream<beast::tcp_stream>>(impl, beast::tcp_stream(std::move(socket))),
                     asio::detached);
    } else {
      beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), *impl->tls);
      // The handshake runs in its own coroutine so that a refused client does not block others.
      asio::co_spawn(
          impl->io,
          [](RelayFake::Impl* impl, beast::ssl_stream<beast::tcp_stream> tls) -> asio::awaitable<void> {
            const error_code ec = std::get<0>(co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple));
            if (ec) co_return;
            co_await serve<bws::stream<beast::ssl_stream<beast::tcp_stream>>>(impl, std::move(tls));
          }(impl, std::move(tls)),
          asio::detached);
    }
  }
}

void start(RelayFake::Impl* impl) {
  // Port 0 lets the system choose a free port, which port() later reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  // The socket is already listening when the constructor returns, so a client can connect before
  // the thread has reached its first accept. The coroutine is spawned before run(), which would
  // return at once if it had no work.
  asio::co_spawn(impl->io, accept_loop(impl), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

}  // namespace

RelayFake::RelayFake() : impl_(std::make_shared<Impl>()) { start(impl_.get()); }

RelayFake::RelayFake(CertKey certificate) : impl_(std::make_shared<Impl>()) {
  // The context must be complete before start(), since accept_loop checks it to choose between TLS
  // and plain sessions.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(certificate.cert_pem));
  impl_->tls->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  start(impl_.get());
}

RelayFake::~RelayFake() {
  // Stopping and joining come first: after that no coroutine runs, and the acceptor and the
  // sessions can be taken down from this thread.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  error_code ignored;
  impl_->acceptor.close(ignored);
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

std::string RelayFake::url() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + "/relay";
}

unsigned short RelayFake::port() const { return impl_->acceptor.local_endpoint().port(); }

void RelayFake::set_upgrade_status(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade_status = status;
}

std::size_t RelayFake::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

bool RelayFake::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    if (impl_->records.size() < n) return false;
    // An accepted connection counts once it can be written to.
    const auto& last = impl_->records[n - 1];
    return last.ended || impl_->sessions[n - 1] != nullptr;
  });
}

std::vector<std::pair<std::string, std::string>> RelayFake::upgrade_headers(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  // An unknown index throws std::out_of_range here, whereas ended() answers false for it.
  return impl_->records.at(i).headers;
}

std::optional<std::string> RelayFake::upgrade_header(std::size_t i, std::string_view name) const {
  for (const auto& [k, v] : upgrade_headers(i)) {
    // Sizes are compared first, so "Host" does not match a longer name that starts with it, and
    // the view needs no terminating null.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

RelayFake::Clock::time_point RelayFake::connected_at(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.at(i).connected_at;
}

std::vector<RelayFrame> RelayFake::frames(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.at(i).frames;
}

std::vector<std::string> RelayFake::texts(std::size_t i) const {
  std::vector<std::string> out;
  // frames() returns a copy, so moving the strings out leaves the record intact.
  for (auto& f : frames(i))
    if (f.kind == RelayFrame::text) out.push_back(std::move(f.data));
  return out;
}

bool RelayFake::wait_for_frames(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const {
  // An index that does not exist yet simply counts as not satisfied, so a test may start waiting
  // before the client connects.
  return impl_->wait(timeout, [&] { return i < impl_->records.size() && impl_->records[i].frames.size() >= n; });
}

bool RelayFake::wait_for_texts(std::size_t i, const std::function<bool(const std::vector<std::string>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    if (i >= impl_->records.size()) return false;
    std::vector<std::string> t;
    for (const auto& f : impl_->records[i].frames)
      if (f.kind == RelayFrame::text) t.push_back(f.data);
    // The caller's predicate also runs under the lock, on a copy of the texts, and must not call
    // back into this RelayFake.
    return pred(t);
  });
}

void RelayFake::send_text(std::size_t i, std::string text) { impl_->post(i, {OutKind::text, std::move(text)}); }
void RelayFake::send_binary(std::size_t i, std::string bytes) { impl_->post(i, {OutKind::binary, std::move(bytes)}); }
void RelayFake::send_ping(std::size_t i, std::string payload) { impl_->post(i, {OutKind::ping, std::move(payload)}); }
// Queued behind frames sent earlier, which therefore still go out before the close frame.
void RelayFake::close(std::size_t i) { impl_->post(i, {OutKind::close, {}}); }
void RelayFake::reset(std::size_t i) { impl_->post(i, {OutKind::reset, {}}); }

bool RelayFake::ended(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->records.size() && impl_->records[i].ended;
}

bool RelayFake::wait_ended(std::size_t i, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return i < impl_->records.size() && impl_->records[i].ended; });
}

}  // namespace test_support
