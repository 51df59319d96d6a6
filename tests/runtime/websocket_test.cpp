#include "runtime/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "runtime/spawn.hpp"
#include "support/eventually.hpp"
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

runtime::Task<runtime::Result<void>> send_batch(ws::Writer writer, std::deque<ws::Frame> frames) {
  co_return co_await writer.send_all(frames);
}

// Keeps a read in flight (so that pings are answered) until the connection ends.
runtime::Task<void> keep_reading(ws::Reader reader) {
  for (;;) {
    auto r = co_await reader.read();
    if (!r || !*r) co_return;
  }
}

runtime::Task<ws::ReadOutcome> next_one(ws::Reader reader) { co_return co_await reader.next(); }

// On the connection's strand, as the agent's read loop: binary frames go to the sink while the
// consumer waits; what follows a text frame waits until the consumer has taken it.
runtime::Task<std::vector<std::string>> consume_on_strand(ws::Reader reader,
                                                          std::shared_ptr<std::vector<std::string>> sunk,
                                                          std::size_t texts) {
  reader.set_binary_sink([sunk](std::string_view frame) { sunk->push_back("sink:" + std::string(frame)); });
  std::vector<std::string> got;
  std::size_t seen_texts = 0;
  while (seen_texts < texts) {
    auto next = co_await reader.next();
    if (next.interrupted) {
      got.push_back("interrupted");
      continue;
    }
    if (!next.frame || !*next.frame) break;
    const auto& f = **next.frame;
    if (f.kind == ws::FrameKind::text) ++seen_texts;
    got.push_back((f.kind == ws::FrameKind::text ? "text:" : "binary:") + f.data);
    sunk->push_back("loop:" + f.data);
  }
  reader.set_binary_sink({});
  co_return got;
}

// A server frame (never masked) of one opcode, FIN set unless `fin` is false.
std::string raw_frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = false) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char mask_bit = masked ? char(0x80) : char(0);
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    for (int shift : {8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  if (masked) f.append(4, '\0');  // a zero key: the payload stays as it is
  f.append(payload);
  return f;
}

// A bare loopback server that answers the upgrade by hand and then writes the given byte chunks
// as they are, with a pause after each, so that the client sees frames split across reads and
// several frames in one read, and then ends its side. Keeps reading (the client's pongs) until the
// client goes. With `with_answer` the first chunk goes out in one write with the upgrade's answer.
class RawPeer {
public:
  explicit RawPeer(std::vector<std::string> chunks, bool with_answer = false)
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    if (with_answer && !chunks.empty()) {
      after_answer_ = std::move(chunks.front());
      chunks.erase(chunks.begin());
    }
    thread_ = std::thread([this, chunks = std::move(chunks)] { serve(chunks); });
  }
  ~RawPeer() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/relay"; }
  // Everything the client sent after the upgrade (its frames, masked).
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

private:
  void serve(const std::vector<std::string>& chunks) {
    boost::asio::ip::tcp::socket socket = acceptor_.accept();
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    std::string request;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n");
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name) + name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                                 "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                                 "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(response + after_answer_));
    for (const auto& chunk : chunks) {
      boost::asio::write(socket, boost::asio::buffer(chunk));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);  // the client's read ends
    char buf[4096];
    for (;;) {
      const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      std::lock_guard lock(mu_);
      received_.append(buf, n);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string after_answer_;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// Reads until the stream ends, a close frame or an error; each item as "kind:data".
runtime::Task<std::vector<std::string>> read_all(ws::Reader reader) {
  std::vector<std::string> got;
  for (;;) {
    auto r = co_await reader.read();
    if (!r) {
      got.push_back("error:" + r.error().message());
      co_return got;
    }
    if (!*r) co_return got;
    const auto& f = **r;
    const char* kind = f.kind == ws::FrameKind::text ? "text:" : f.kind == ws::FrameKind::binary ? "binary:" : "close:";
    got.push_back(kind + f.data);
    if (f.kind == ws::FrameKind::close) co_return got;
  }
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
    // A burst of audio-sized binary frames with texts among them arrives whole and in order
    // through the TLS records (many frames to a record, frames split across records).
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
      if (i % 50 == 0) {
        relay.send_text(0, "t" + std::to_string(i));
        expected.push_back("text:t" + std::to_string(i));
      }
      std::string frame = std::to_string(i) + ":";
      frame.resize(3244, static_cast<char>('a' + i % 26));
      relay.send_binary(0, frame);
      expected.push_back("binary:" + frame);
    }
    relay.close(0);
    auto got = rt.block_on(read_all(conn->reader));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().substr(0, 6), "close:");
    got.pop_back();
    EXPECT_TRUE(got == expected) << got.size() << " items";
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

// A batch goes out whole and in order, in one write where it can, while the peer's pings are
// answered in between: over plain TCP and over TLS, with frames small and large (past the
// gathering limit, and past Beast's masking buffer).
TEST_F(WsTest, BatchesKeepOrderAndBytesWhilePingsAreAnswered) {
  test_support::TestPki pki;
  for (const bool tls : {false, true}) {
    auto relay = tls ? std::make_unique<RelayFake>(pki.loopback) : std::make_unique<RelayFake>();
    auto conn = rt.block_on(open(relay->url(), tls ? std::optional<std::string>(pki.ca.cert_pem()) : std::nullopt));
    ASSERT_TRUE(conn) << conn.error().error.message();
    ASSERT_TRUE(relay->wait_for_connections(1));
    auto reading = runtime::spawn(rt.executor(), keep_reading(conn->reader));
    std::vector<std::string> sent;
    std::size_t pings = 0;
    for (int round = 0; round < 4; ++round) {
      std::deque<ws::Frame> batch;
      for (int i = 0; i < 300; ++i) {
        const std::size_t size = i % 97 == 0 ? 70000 + i : (i % 13 == 0 ? 5000 : 1 + (i * 7) % 200);
        std::string data(size, static_cast<char>('a' + (i + round) % 26));
        data.front() = static_cast<char>(i & 0x7f);
        sent.push_back(data);
        batch.push_back(i % 5 == 0 ? ws::Frame::binary(std::move(data)) : ws::Frame::text(std::move(data)));
      }
      for (int p = 0; p < 3; ++p, ++pings) relay->send_ping(0, "p" + std::to_string(pings));
      ASSERT_TRUE(rt.block_on(send_batch(conn->writer, std::move(batch))));
    }
    ASSERT_TRUE(relay->wait_for_frames(0, sent.size() + pings));
    std::vector<std::string> data;
    std::vector<std::string> pongs;
    for (const auto& f : relay->frames(0)) {
      if (f.kind == RelayFrame::pong) {
        pongs.push_back(f.data);
      } else {
        data.push_back(f.data);
      }
    }
    ASSERT_EQ(data.size(), sent.size()) << (tls ? "wss" : "ws");
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(data[i], sent[i]) << "frame " << i;
    ASSERT_EQ(pongs.size(), pings);
    for (std::size_t i = 0; i < pings; ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i));
    // A close frame is refused; the frames before it still go out.
    std::deque<ws::Frame> with_close;
    with_close.push_back(ws::Frame::text("before close"));
    with_close.push_back(ws::Frame{ws::FrameKind::close, ""});
    with_close.push_back(ws::Frame::text("after close"));
    EXPECT_FALSE(rt.block_on(send_batch(conn->writer, std::move(with_close))));
    ASSERT_TRUE(relay->wait_for_frames(0, sent.size() + pings + 1));
    EXPECT_EQ(relay->texts(0).back(), "before close");
    relay->close(0);
    reading.wait_blocking();
  }
}

TEST_F(WsTest, BinaryFramesGoToTheSinkOnlyWhileNothingIsPendingAndInterruptKeepsFrames) {
  RelayFake relay;
  auto conn = rt.block_on(open(relay.url()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.wait_for_connections(1));
  // An interruption before any frame; the frame that follows is not lost.
  conn->reader.interrupt();
  auto first = rt.block_on(next_one(conn->reader));
  EXPECT_TRUE(first.interrupted);
  relay.send_text(0, "t0");
  auto t0 = rt.block_on(next_one(conn->reader));
  ASSERT_FALSE(t0.interrupted);
  ASSERT_TRUE(t0.frame && *t0.frame);
  EXPECT_EQ((*t0.frame)->data, "t0");

  // On the strand: binary frames reach the sink or the loop, never both, and in arrival order.
  auto sunk = std::make_shared<std::vector<std::string>>();
  auto consumer = runtime::spawn_on_strand(conn->reader.strand(), consume_on_strand(conn->reader, sunk, 3));
  relay.send_binary(0, "b1");
  relay.send_binary(0, "b2");
  relay.send_text(0, "t1");
  relay.send_binary(0, "b3");
  relay.send_text(0, "t2");
  relay.send_binary(0, "b4");
  relay.send_text(0, "t3");
  const auto got = consumer.wait_blocking();
  ASSERT_FALSE(got.empty());
  std::vector<std::string> order;
  for (const auto& s : *sunk) order.push_back(s.substr(s.find(':') + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "t1", "b3", "t2", "b4", "t3"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "text:t1"), 1);
  EXPECT_EQ(got.back(), "text:t3");
}

// Frames reach the reader whole and in order however the bytes arrive: many in one read, one
// split over many reads (its header too), a large one past any read buffer, binary frames just
// inside and just past the read-ahead, frames in the same read as the upgrade's answer, a ping
// between data frames (answered), a fragmented message, thousands of small frames at once, and
// what comes after a malformed frame never.
TEST_F(WsTest, FramesKeepOrderAndContentHoweverTheBytesArrive) {
  const std::string big(70001, 'z');
  const std::string burst = raw_frame(2, "b1") + raw_frame(1, "t1") + raw_frame(2, std::string(3244, 'x')) +
                            raw_frame(9, "hb") + raw_frame(2, "b2") + raw_frame(1, "fr", false) +
                            raw_frame(0, "ag", false) + raw_frame(0, "ment") + raw_frame(1, "t2");
  const std::string split = raw_frame(2, std::string(3000, 's')) + raw_frame(1, "after split");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
    bool pong;
    bool with_answer = false;
  };
  std::vector<std::string> bytewise;
  for (std::size_t i = 0; i < 40; ++i) bytewise.emplace_back(1, split[i]);  // the header too
  bytewise.push_back(split.substr(40, split.size() - 50));
  for (std::size_t i = split.size() - 10; i < split.size(); ++i) bytewise.emplace_back(1, split[i]);
  std::vector<std::string> halves = {split.substr(0, 1), split.substr(1, 2), split.substr(3, 1700), split.substr(1703)};
  const std::vector<std::string> burst_expected = {"binary:b1", "text:t1",       "binary:" + std::string(3244, 'x'),
                                                   "binary:b2", "text:fragment", "text:t2"};
  // Far more frames than one read-ahead and one run of reads completed in place hold.
  std::string many;
  std::vector<std::string> many_expected;
  for (int i = 0; i < 5000; ++i) {
    many += raw_frame(i % 3 == 0 ? 1 : 2, std::to_string(i));
    many_expected.push_back((i % 3 == 0 ? "text:" : "binary:") + std::to_string(i));
  }
  const std::vector<Case> cases = {
      {"thousands of small frames in one write", {many}, many_expected, false},
      {"one burst then close",
       {burst + raw_frame(8, std::string("\x03\xe8", 2) + "bye")},
       [&] {
         auto e = burst_expected;
         e.push_back("close:bye");
         return e;
       }(),
       true},
      {"byte by byte", bytewise, {"binary:" + std::string(3000, 's'), "text:after split"}, false},
      {"uneven pieces", halves, {"binary:" + std::string(3000, 's'), "text:after split"}, false},
      {"large frame between small ones",
       {raw_frame(2, "a") + raw_frame(2, big).substr(0, 5000), raw_frame(2, big).substr(5000) + raw_frame(1, "end")},
       {"binary:a", "binary:" + big, "text:end"},
       false},
      {"masked frame after good ones",
       {raw_frame(1, "ok") + raw_frame(2, "m", true, true) + raw_frame(1, "never")},
       {"text:ok", "error:WebSocket read failed: The WebSocket frame was masked"},
       false},
      {"binary frame with a reserved bit",
       {raw_frame(2, "ok") + "\xC2\x01r" + raw_frame(2, "never")},
       {"binary:ok", "error:WebSocket read failed: The WebSocket frame contained illegal reserved bits"},
       false},
      {"binary frame whose length is not in its shortest form",
       {raw_frame(2, "ok") + std::string("\x82\x7E\x00\x03", 4) + "abc" + raw_frame(2, "never")},
       {"binary:ok", "error:WebSocket read failed: The WebSocket frame size was not canonical"},
       false},
      {"binary frames just inside and just past the read-ahead",
       {raw_frame(2, "a") + raw_frame(2, std::string(65532, 'p')) + raw_frame(2, std::string(65533, 'q')) +
        raw_frame(2, "b")},
       {"binary:a", "binary:" + std::string(65532, 'p'), "binary:" + std::string(65533, 'q'), "binary:b"},
       false},
      {"frames in the same read as the upgrade's answer", {many}, many_expected, false, true},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.chunks, c.with_answer);
    auto conn = rt.block_on(open(peer.url()));
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().error.message();
    const auto got = rt.block_on(read_all(conn->reader));
    EXPECT_EQ(got.size(), c.expected.size()) << c.name;
    const auto first_difference = std::mismatch(got.begin(), got.end(), c.expected.begin(), c.expected.end()).first -
                                  got.begin();
    if (first_difference < static_cast<std::ptrdiff_t>(got.size())) {
      ADD_FAILURE() << c.name << ": item " << first_difference << " is " << got[first_difference].substr(0, 100);
    }
    if (c.pong) {
      // The client's pong: 0x8A, masked length 2, a key, "hb" under the key.
      EXPECT_TRUE(test_support::eventually([&] {
        const std::string r = peer.received();
        for (std::size_t i = 0; i + 8 <= r.size(); ++i) {
          if (r[i] == char(0x8A) && r[i + 1] == char(0x82) && char(r[i + 6] ^ r[i + 2]) == 'h' &&
              char(r[i + 7] ^ r[i + 3]) == 'b')
            return true;
        }
        return false;
      })) << c.name;
    }
    conn = std::unexpected(ws::ConnectError{runtime::Error("done"), std::nullopt});  // closes the socket
  }
}

}  // namespace
