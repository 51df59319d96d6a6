// Shared by the relay writer and reader benchmarks (each includes it once): a counting operator
// new with a per-thread role, thread and process CPU clocks, and bare loopback WebSocket peers
// (plain synchronous Beast) that do no bookkeeping of their own per frame beyond one counter. Both
// schemes: ws, and wss with a test CA made at start-up (the server's certificate names localhost
// and 127.0.0.1), as the relay speaks it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "support/test_ca.hpp"

namespace bench {

// Who allocates: every thread is "pool" unless it says otherwise.
enum Role { kPool = 0, kMain = 1, kPeer = 2, kPlain = 3, kRoles = 4 };
inline thread_local int t_role = kPool;
inline std::atomic<std::uint64_t> g_allocs[kRoles];

inline std::uint64_t allocs(int role) { return g_allocs[role].load(std::memory_order_relaxed); }

inline std::int64_t cpu_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
inline std::int64_t thread_cpu_ns() { return cpu_ns(CLOCK_THREAD_CPUTIME_ID); }
inline std::int64_t process_cpu_ns() { return cpu_ns(CLOCK_PROCESS_CPUTIME_ID); }
inline std::int64_t wall_ns() { return cpu_ns(CLOCK_MONOTONIC); }

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using PlainWs = beast::websocket::stream<tcp::socket>;
using TlsWs = beast::websocket::stream<ssl::stream<tcp::socket>>;

// "ws" or "wss" from the command line (both when none is named).
inline bool wants(int argc, char** argv, const char* scheme) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], scheme) == 0) return true;
  return false;
}

// The test CA and the contexts of both ends for wss; made once per run.
struct Tls {
  test_support::TestCa ca;
  test_support::CertKey leaf = ca.issue_loopback();
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
  Tls() {
    server.use_certificate_chain(boost::asio::buffer(leaf.cert_pem));
    server.use_private_key(boost::asio::buffer(leaf.key_pem), ssl::context::pem);
    // As the node's client: TLS 1.2 or later, the peer verified against the test CA.
    client.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    client.add_certificate_authority(boost::asio::buffer(ca.cert_pem()));
    client.set_verify_mode(ssl::verify_peer);
  }
  static Tls& get() {
    static Tls tls;
    return tls;
  }
};

template <class Ws>
constexpr bool kSecure = std::is_same_v<Ws, TlsWs>;

// Accepts one connection on 127.0.0.1 and performs the server's side of the upgrade (and of the
// TLS handshake before it for wss).
template <class Ws>
class Listener {
public:
  Listener() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return (kSecure<Ws> ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + "/relay";
  }
  // Sends without Nagle's delay, as the fake relay: a small message after a burst would otherwise
  // wait for the node's delayed acknowledgement.
  Ws accept() {
    tcp::socket socket = acceptor_.accept();
    socket.set_option(tcp::no_delay(true));
    if constexpr (kSecure<Ws>) {
      Ws ws(std::move(socket), Tls::get().server);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.accept();
      return ws;
    } else {
      Ws ws(std::move(socket));
      ws.accept();
      return ws;
    }
  }
  boost::asio::io_context& io() { return io_; }

private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A plain synchronous client of the same scheme, connected and upgraded.
template <class Ws>
std::unique_ptr<Ws> connect_plain(boost::asio::io_context& io, unsigned short port) {
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
  if constexpr (kSecure<Ws>) {
    auto ws = std::make_unique<Ws>(io, Tls::get().client);
    boost::asio::connect(beast::get_lowest_layer(*ws), endpoints);
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
    ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("localhost", "/relay");
    return ws;
  } else {
    auto ws = std::make_unique<Ws>(io);
    boost::asio::connect(ws->next_layer(), endpoints);
    ws->handshake("127.0.0.1", "/relay");
    return ws;
  }
}

}  // namespace bench

void* operator new(std::size_t n) {
  bench::g_allocs[bench::t_role].fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  bench::g_allocs[bench::t_role].fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
