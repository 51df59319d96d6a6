// Shared by the relay writer and reader benchmarks (each includes it once): a counting operator
// new with a per-thread role, thread and process CPU clocks, and bare loopback WebSocket peers
// (plain synchronous Beast) that do no bookkeeping of their own per frame beyond one counter.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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
using tcp = boost::asio::ip::tcp;

// Accepts one connection on 127.0.0.1 and performs the server's side of the upgrade.
class Listener {
public:
  Listener() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/relay"; }
  beast::websocket::stream<tcp::socket> accept() {
    beast::websocket::stream<tcp::socket> ws(acceptor_.accept());
    ws.accept();
    return ws;
  }
  boost::asio::io_context& io() { return io_; }

private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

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
