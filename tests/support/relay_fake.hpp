// A loopback relay for tests: a WebSocket server (ws, or wss with a certificate of a test CA) on
// 127.0.0.1 and a port the system picks. It records every upgrade request's headers and every
// frame it receives with its arrival time, sends scripted text and binary frames, answers the
// upgrade with a chosen HTTP status, and closes or resets connections on cue.
//
//   test_support::RelayFake relay;                  // ws
//   ... node connects to relay.url() ...
//   ASSERT_TRUE(relay.wait_for_frames(0, 1));
//   relay.frames(0)[0].data                          // the first text the node sent
//   relay.send_text(0, R"({"type":"inventory_request"})");
//
// All methods are thread-safe; waits use a real-time bound only as a safety net.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace test_support {

struct RelayFrame {
  enum Kind { text, binary, pong, close } kind = text;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class RelayFake {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWait{20};

  RelayFake();                              // ws://127.0.0.1:port/relay
  explicit RelayFake(CertKey certificate);  // wss://localhost:port/relay
  ~RelayFake();
  RelayFake(const RelayFake&) = delete;
  RelayFake& operator=(const RelayFake&) = delete;

  std::string url() const;
  unsigned short port() const;

  // Upgrades from now on are answered with this HTTP status and the connection is closed;
  // 101 (the default) accepts them.
  void set_upgrade_status(unsigned status);

  // Connections accepted or refused so far, in order of arrival (refused upgrades count).
  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = kWait) const;

  // The upgrade request of connection `i`: its headers in arrival order, the request target.
  std::vector<std::pair<std::string, std::string>> upgrade_headers(std::size_t i) const;
  std::optional<std::string> upgrade_header(std::size_t i, std::string_view name) const;  // case ignored
  Clock::time_point connected_at(std::size_t i) const;

  // Text and binary frames (and pongs) received on connection `i`, in order.
  std::vector<RelayFrame> frames(std::size_t i) const;
  // Only the text frames' data.
  std::vector<std::string> texts(std::size_t i) const;
  bool wait_for_frames(std::size_t i, std::size_t n, std::chrono::milliseconds timeout = kWait) const;
  // Waits until `pred(texts(i))` holds.
  bool wait_for_texts(std::size_t i, const std::function<bool(const std::vector<std::string>&)>& pred,
                      std::chrono::milliseconds timeout = kWait) const;

  void send_text(std::size_t i, std::string text);
  void send_binary(std::size_t i, std::string bytes);
  void send_ping(std::size_t i, std::string payload = "hb");

  // A close frame (normal closure), then the connection ends.
  void close(std::size_t i);
  // The TCP connection is dropped at once with a reset, without any close frame.
  void reset(std::size_t i);

  // Whether connection `i` has ended (either side).
  bool ended(std::size_t i) const;
  bool wait_ended(std::size_t i, std::chrono::milliseconds timeout = kWait) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
