#include "runtime/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/relay_fake.hpp"
#include "support/test_ca.hpp"

namespace ws = runtime::websocket;
using test_support::RelayFake;
using test_support::RelayFrame;

namespace {

runtime::Task<ws::ConnectResult> open(std::string url, std::optional<std::string> trust = {},
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Built before the co_await: g++ 12 destroys aggregate temporaries of a co_await twice.
  ws::ConnectOptions options{std::move(url), std::move(headers), std::move(trust)};
  co_return co_await ws::connect(std::move(options));
}

runtime::Task<runtime::Result<std::optional<ws::Frame>>> read_one(ws::Reader reader) {
  co_return co_await reader.read();
}

runtime::Task<runtime::Result<void>> send_one(ws::Writer writer, ws::Frame f) {
  co_return co_await writer.send(std::move(f));
}

// Waits for a frame, but gives up after a short while; the frame must not be lost by that.
runtime::Task<bool> read_gives_up(ws::Reader reader) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (reader.read() || runtime::sleep(std::chrono::milliseconds(50)));
  co_return r.index() == 1;
}

struct WsTest : ::testing::Test {
  runtime::Runtime rt{2};
};

TEST_F(WsTest, PlainUpgradeCarriesOnlyTheGivenHeadersAndFramesFlowBothWays) {
  RelayFake relay;
  auto conn = rt.block_on(open(relay.url(), {}, {{"Authorization", "Bearer tok"}}));
  ASSERT_TRUE(conn) << conn.error().error.message();
  ASSERT_TRUE(relay.wait_for_connections(1));
  EXPECT_EQ(relay.upgrade_header(0, "Authorization"), "Bearer tok");
  EXPECT_FALSE(relay.upgrade_header(0, "User-Agent"));
  EXPECT_EQ(relay.upgrade_header(0, "Host"), "127.0.0.1:" + std::to_string(relay.port()));

  ASSERT_TRUE(rt.block_on(send_one(conn->writer, ws::Frame::text(R"({"type":"auth"})"))));
  ASSERT_TRUE(rt.block_on(send_one(conn->writer, ws::Frame::binary(std::string("\0\1\2", 3)))));
  ASSERT_TRUE(relay.wait_for_frames(0, 2));
  auto got = relay.frames(0);
  EXPECT_EQ(got[0].kind, RelayFrame::text);
  EXPECT_EQ(got[0].data, R"({"type":"auth"})");
  EXPECT_EQ(got[1].kind, RelayFrame::binary);
  EXPECT_EQ(got[1].data, std::string("\0\1\2", 3));

  // A ping is answered by the client itself while it reads, and is not reported as a frame.
  relay.send_ping(0, "p1");
  relay.send_text(0, "hello");
  relay.send_binary(0, "ASR1");
  auto first = rt.block_on(read_one(conn->reader));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, ws::FrameKind::text);
  EXPECT_EQ((*first)->data, "hello");
  auto second = rt.block_on(read_one(conn->reader));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, ws::FrameKind::binary);
  EXPECT_EQ((*second)->data, "ASR1");
  ASSERT_TRUE(relay.wait_for_frames(0, 3));
  EXPECT_EQ(relay.frames(0)[2].kind, RelayFrame::pong);
  EXPECT_EQ(relay.frames(0)[2].data, "p1");

  // A reader that stops waiting loses nothing.
  EXPECT_TRUE(rt.block_on(read_gives_up(conn->reader)));
  relay.send_text(0, "after");
  auto after = rt.block_on(read_one(conn->reader));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->data, "after");

  relay.close(0);
  auto closed = rt.block_on(read_one(conn->reader));
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->kind, ws::FrameKind::close);
}

TEST_F(WsTest, DroppingBothHalvesClosesTheSocket) {
  RelayFake relay;
  {
    auto conn = rt.block_on(open(relay.url()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(relay.wait_for_connections(1));
    auto gave_up = rt.block_on(read_gives_up(conn->reader));  // a read is in flight
    EXPECT_TRUE(gave_up);
  }
  EXPECT_TRUE(relay.wait_ended(0));
}

TEST_F(WsTest, ResetIsAReadErrorAndLaterSendsFail) {
  RelayFake relay;
  auto conn = rt.block_on(open(relay.url()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.wait_for_connections(1));
  relay.reset(0);
  auto r = rt.block_on(read_one(conn->reader));
  // A reset shows either as a read error or as the end of the stream, never as a frame.
  if (r) {
    EXPECT_FALSE(*r);
  }
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) failed = !rt.block_on(send_one(conn->writer, ws::Frame::text("x")));
  EXPECT_TRUE(failed);
}

TEST_F(WsTest, RefusedUpgradeReportsItsStatus) {
  for (unsigned status : {401u, 403u, 500u}) {
    RelayFake relay;
    relay.set_upgrade_status(status);
    auto conn = rt.block_on(open(relay.url(), {}, {{"Authorization", "Bearer secret-token"}}));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().http_status, status);
    EXPECT_EQ(conn.error().error.message().find("secret-token"), std::string::npos);
  }
}

TEST_F(WsTest, BadUrlsAndHeaderValuesFailBeforeConnecting) {
  for (const char* url : {"http://127.0.0.1:1/", "not a url", "ws://", "ws://user@127.0.0.1:1/"}) {
    auto conn = rt.block_on(open(url));
    ASSERT_FALSE(conn) << url;
    EXPECT_FALSE(conn.error().http_status);
    EXPECT_NE(conn.error().error.message().find("invalid WebSocket URL"), std::string::npos) << url;
  }
  RelayFake relay;
  for (std::string bad : {std::string("tok\nX: y"), std::string("tok\x7f"), std::string("a\0b", 3)}) {
    auto conn = rt.block_on(open(relay.url(), {}, {{"Authorization", "Bearer " + bad}}));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error.message().find("tok"), std::string::npos);
  }
  EXPECT_TRUE(ws::check_header_value("Authorization", "Bearer a\tb"));
  EXPECT_EQ(relay.connection_count(), 0u);
}

TEST_F(WsTest, SecureConnectionVerifiesChainAndHostName) {
  test_support::TestPki pki;
  {
    RelayFake relay(pki.loopback);
    auto conn = rt.block_on(open(relay.url(), pki.ca.cert_pem(), {{"Authorization", "Bearer t"}}));
    ASSERT_TRUE(conn) << conn.error().error.message();
    ASSERT_TRUE(rt.block_on(send_one(conn->writer, ws::Frame::text("over tls"))));
    ASSERT_TRUE(relay.wait_for_frames(0, 1));
    EXPECT_EQ(relay.texts(0)[0], "over tls");
    EXPECT_EQ(relay.upgrade_header(0, "Authorization"), "Bearer t");
  }
  {
    // The literal address is checked against the certificate's IP entries.
    RelayFake relay(pki.loopback);
    auto conn = rt.block_on(open("wss://127.0.0.1:" + std::to_string(relay.port()) + "/", pki.ca.cert_pem()));
    EXPECT_TRUE(conn) << conn.error().error.message();
  }
  struct Case {
    const char* what;
    test_support::CertKey cert;
  };
  for (const auto& c : {Case{"other CA", pki.other_ca_loopback}, Case{"wrong host", pki.wrong_host}}) {
    RelayFake relay(c.cert);
    auto conn = rt.block_on(open(relay.url(), pki.ca.cert_pem()));
    ASSERT_FALSE(conn) << c.what;
    EXPECT_FALSE(conn.error().http_status);
    EXPECT_NE(conn.error().error.message().find("TLS handshake"), std::string::npos) << conn.error().error.message();
    EXPECT_EQ(relay.connection_count(), 0u) << c.what;
  }
  {
    // Without a trust parameter the built-in public roots apply, which never include a test CA.
    RelayFake relay(pki.loopback);
    auto conn = rt.block_on(open(relay.url()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(relay.connection_count(), 0u);
  }
}

}  // namespace
