/*
 * Drives the HTTP client against fake servers that run inside the test process, mostly over TLS
 * with certificates from a test CA. A test scripts the answers with push() or on(), runs a request
 * to its end through the fixture's send(), and then compares the response or error with what the
 * fake recorded. The recorded side matters as much as the response: request and connection counts
 * show what was refused before it reached the server and which connections were shared. Downloads
 * and uploads use a temporary folder owned by the fixture. Transport failures are told apart by
 * the error's kind and by parts of its text.
 */
#include "runtime/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

#include "support/https_fake.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"

namespace {

using runtime::http::Client;
using runtime::http::ClientOptions;
using runtime::http::Redirects;
using runtime::http::Request;
using runtime::http::Response;
using test_support::HttpsFake;
using test_support::ScriptedResponse;
using ::testing::HasSubstr;

// The static is built on the first call and lives until the program ends, so the certificates are
// made once for all tests. References and pointers into it, such as those in the case table of
// UntrustedCertificatesAreRefused, therefore stay valid.
const test_support::TestPki& pki() {
  static const test_support::TestPki p;
  return p;
}

// GoogleTest builds a new fixture for each test, so request and connection counts start from zero
// every time. Members are destroyed in reverse order of declaration: the client and the runtime go
// before the fake they talk to, so keep fake first.
class HttpTest : public ::testing::Test {
protected:
  HttpsFake fake{pki().loopback};
  runtime::Runtime rt{2};
  // The fake's certificate comes from the test CA, so a client without these anchors refuses it,
  // as the "system roots" case below shows.
  Client client{ClientOptions{.trust_anchors_pem = pki().ca.cert_pem()}};

  // Blocks the test thread until the transfer has ended. The request is taken by value, so a test
  // can change and send the same Request again; a null c means the fixture's own client.
  runtime::Result<Response> send(Request r, const Client* c = nullptr) {
    return rt.block_on((c ? *c : client).send(std::move(r)));
  }
  test_support::TempFolder tmp{"vesk-http-test"};
  std::filesystem::path temp_dir() { return tmp.path(); }
};

TEST_F(HttpTest, PostJsonAndGetOverHttps) {
  fake.push("POST", "/echo", {.status = 201, .body = R"({"ok":true})"});
  fake.push("GET", "/thing", {.status = 400, .body = "nope", .content_type = "text/plain"});

  auto posted = send(Request::post_json(fake.origin() + "/echo", R"({"a":1})"));
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->reason, "Created");
  EXPECT_EQ(posted->body, R"({"ok":true})");
  EXPECT_EQ(posted->header("content-type"), "application/json");
  // {"ok":true} is 11 bytes long.
  EXPECT_EQ(posted->content_length, 11u);

  // The same fake under its other name: this passes only if the loopback certificate covers
  // localhost too.
  auto got = send(Request::get(fake.localhost_origin() + "/thing?x=1"));
  ASSERT_TRUE(got) << got.error().message();
  // An answer with an error status is still an answer: the Result holds a Response, and only
  // success() or the status tells that the server refused. An error Result is left for transfers
  // that failed.
  EXPECT_EQ(got->status, 400);
  EXPECT_FALSE(got->success());
  EXPECT_EQ(got->status_text(), "400 Bad Request");
  EXPECT_EQ(got->body, "nope");

  // Requests are recorded in the order they came in. target keeps the query, path is the part
  // before the question mark.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/thing?x=1");
  EXPECT_EQ(reqs[1].path, "/thing");
  EXPECT_EQ(reqs[1].body, "");
}

// The PlainTag fake speaks HTTP without TLS, so a client with default options and no test CA is
// enough.
TEST(HttpPlain, PlainHttpIsSpoken) {
  runtime::Runtime rt{2};
  HttpsFake plain{HttpsFake::PlainTag{}};
  plain.push("PATCH", "/p", {.status = 204, .content_type = ""});
  Request r;
  r.method = "PATCH";
  r.url = plain.origin() + "/p";
  r.body = R"({"status":"paused"})";
  r.content_type = "application/json";
  // The temporary client lives to the end of the full expression, and block_on() returns within
  // it, so the transfer has ended before its client is destroyed.
  auto res = rt.block_on(Client{}.send(r));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_text(), "204 No Content");
  EXPECT_EQ(plain.requests().at(0).method, "PATCH");
  EXPECT_EQ(plain.requests().at(0).body, R"({"status":"paused"})");
}

TEST(HttpStatusText, StandardPhrases) {
  EXPECT_EQ(runtime::http::status_text(200), "200 OK");
  EXPECT_EQ(runtime::http::status_text(400), "400 Bad Request");
  EXPECT_EQ(runtime::http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(runtime::http::status_text(403), "403 Forbidden");
  EXPECT_EQ(runtime::http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(runtime::http::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(runtime::http::status_text(203), "203 Non-Authoritative Information");
  // A code without a standard phrase keeps its number and gets a fixed placeholder, so the text is
  // never just a bare number.
  EXPECT_EQ(runtime::http::status_text(520), "520 <unknown status code>");
  EXPECT_EQ(runtime::http::status_text(599), "599 <unknown status code>");
}

TEST_F(HttpTest, HeadersAndBearerAreSent) {
  Request r = Request::get(fake.origin() + "/h");
  r.headers = {{"X-Custom", "value 1"}, {"X-Empty", ""}};
  r.bearer_token = "tok-123";
  ASSERT_TRUE(send(r));
  auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.header("x-custom"), "value 1");
  // header() gives nullopt for a header that did not arrive, so this tells a header sent with an
  // empty value from one that was dropped.
  EXPECT_EQ(rec.header("x-empty"), "");
  EXPECT_EQ(rec.header("authorization"), "Bearer tok-123");
}

TEST_F(HttpTest, HeaderInjectionIsRefusedBeforeSending) {
  struct Case {
    std::string name, value;
    bool bearer;
  };
  // A CR, LF or NUL is refused in a value, and a space, a colon or nothing at all as a name. The
  // NUL case passes the length 3, because a string built from the bare literal would end after
  // "a". The last case shows that the bearer token goes through the same check, although it is set
  // through a field of its own.
  const std::vector<Case> cases = {
      {"X-A", "a\r\nX-Injected: 1", false},
      {"X-A", "a\nb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A", "a\rb", false},
      {"Bad Name", "v", false},
      {"X:A", "v", false},
      {"", "v", false},
      {"", "tok\r\nX-Injected: 1", true},
  };
  for (const auto& c : cases) {
    Request r = Request::get(fake.origin() + "/h");
    if (c.bearer) r.bearer_token = c.value;
    else r.headers = {{c.name, c.value}};
    auto res = send(r);
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message(), HasSubstr("invalid header"));
  }
  // The fake saw no request at all, so the check comes before sending and not from the server's
  // answer.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpTest, RedirectPolicy) {
  // Handlers rather than queued answers, since /hop1 is asked for three times below.
  fake.on("GET", "/hop1", [this](const auto&) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", fake.origin() + "/hop2"}}};
  });
  fake.on("GET", "/hop2", [](const auto&) {
    // This Location has no host, so the client must resolve it against the URL of the hop that
    // sent it.
    return ScriptedResponse{.status = 301, .headers = {{"Location", "/final"}}};
  });
  fake.on("GET", "/final", [](const auto&) { return ScriptedResponse{.body = "done"}; });
  fake.on("GET", "/to-file", [](const auto&) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
  });
  fake.on("GET", "/to-ftp", [](const auto&) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
  });

  // Without a redirect policy of its own a request does not follow: the 302 itself is the answer,
  // and the count of 1 shows that /hop2 was not asked.
  auto none = send(Request::get(fake.origin() + "/hop1"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(fake.request_count(), 1u);

  Request follow = Request::get(fake.origin() + "/hop1");
  follow.redirects = Redirects::limited;
  auto followed = send(follow);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "done");
  // effective_url names the last hop, not the URL that was asked for.
  EXPECT_EQ(followed->effective_url, fake.origin() + "/final");

  // The chain needs two redirects, /hop1 to /hop2 and /hop2 to /final. With a limit of 1 the
  // second one makes the whole request fail; the caller does not get the 301 as an answer.
  follow.max_redirects = 1;
  auto too_many = send(follow);
  ASSERT_FALSE(too_many);
  EXPECT_THAT(too_many.error().message(), HasSubstr("error sending request for url"));

  // A server must not be able to steer a client from HTTPS to local files or another protocol, so
  // following is bound to the permitted schemes even when redirects are on.
  for (const char* path : {"/to-file", "/to-ftp"}) {
    Request r = Request::get(fake.origin() + path);
    r.redirects = Redirects::limited;
    auto res = send(r);
    EXPECT_FALSE(res) << path;
  }
}

TEST_F(HttpTest, BearerIsNotForwardedToAnotherHost) {
  // A second server with its own port, reached through its localhost name, so the redirect leaves
  // the origin the token was meant for.
  HttpsFake other(pki().loopback);
  other.push("GET", "/landing", {.body = "ok"});
  fake.push("GET", "/away", {.status = 307, .headers = {{"Location", other.localhost_origin() + "/landing"}}});
  Request r = Request::get(fake.origin() + "/away");
  r.redirects = Redirects::limited;
  r.bearer_token = "tok-123";
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer tok-123");
  // The first server got the token, the second must get no authorization header at all; nullopt
  // would not equal an empty one.
  EXPECT_EQ(other.requests().at(0).header("authorization"), std::nullopt);
}

TEST_F(HttpTest, OnlyHttpAndHttpsSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    // A scheme the client does not speak is reported with the same text as a failed transfer, so
    // callers need no separate case for it.
    auto res = send(Request::get(url));
    ASSERT_FALSE(res) << url;
    EXPECT_THAT(res.error().message(), HasSubstr("error sending request for url"));
  }
}

TEST(HttpTls, UntrustedCertificatesAreRefused) {
  runtime::Runtime rt{2};
  Client trusting{ClientOptions{.trust_anchors_pem = pki().ca.cert_pem()}};
  Client system_roots;  // the system's roots do not know the test CA
  struct Case {
    const char* what;
    const test_support::CertKey* cert;
    const Client* client;
  };
  // Each case breaks one link of trust: a certificate from another CA, one for another host name,
  // and a good one shown to a client that lacks the test CA.
  const Case cases[] = {
      {"another CA", &pki().other_ca_loopback, &trusting},
      {"wrong host", &pki().wrong_host, &trusting},
      {"system roots", &pki().loopback, &system_roots},
  };
  for (const auto& c : cases) {
    // A fake is given its certificate when it is built, so each case needs a server of its own.
    HttpsFake fake(*c.cert);
    fake.push("GET", "/", {.body = "secret"});
    auto res = rt.block_on(c.client->send(Request::get(fake.origin() + "/")));
    ASSERT_FALSE(res) << c.what;
    EXPECT_THAT(res.error().message(), HasSubstr("error sending request for url (" + fake.origin() + "/)"));
    // The handshake fails before any request is written, so the server never gets to answer with
    // its body.
    EXPECT_EQ(fake.request_count(), 0u) << c.what;
  }
}

TEST_F(HttpTest, DownloadsStreamIntoAPrivateFile) {
  const auto dir = temp_dir();
  // A TLS record carries at most 16384 bytes of data, so this body spans at least 19 of them and
  // the file has to be put together from several pieces.
  std::string big(300000, 'x');
  fake.push("GET", "/file", {.body = big, .content_type = "application/octet-stream"});
  fake.push("GET", "/missing", {.status = 404, .body = "not here", .content_type = "text/plain"});

  Request r = Request::get(fake.origin() + "/file");
  r.download_file = dir / "out.bin";
  std::uint64_t last_seen = 0, announced = 0;
  // Returning true lets the transfer go on; the next test cancels by returning false. The callback
  // writes to locals by reference, so r must not be sent after they are gone. The last call has to
  // report the full size.
  r.on_progress = [&](std::uint64_t got, std::uint64_t total) {
    last_seen = got;
    announced = total;
    return true;
  };
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  // The bytes went to the file, so body stays empty while body_bytes still counts them.
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->body_bytes, big.size());
  EXPECT_EQ(res->content_length, big.size());
  EXPECT_EQ(last_seen, big.size());
  EXPECT_EQ(announced, big.size());
  std::ifstream in(dir / "out.bin", std::ios::binary);
  // The empty braces give a default-built iterator, which stands for the end of the stream.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, big);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.bin").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is never overwritten.
  auto again = send(r);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("cannot create"));

  // A non-2xx answer keeps its body in memory and leaves no file.
  Request missing = Request::get(fake.origin() + "/missing");
  missing.download_file = dir / "missing.bin";
  auto m = send(missing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->body, "not here");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, SizeLimitAndCancelRemoveThePartialDownload) {
  const auto dir = temp_dir();
  // A handler, since both the limited and the cancelled request ask for /big.
  fake.on("GET", "/big", [](const auto&) {
    return ScriptedResponse{.body = std::string(200000, 'y'), .content_type = "application/octet-stream"};
  });
  Request limited = Request::get(fake.origin() + "/big");
  limited.download_file = dir / "limited.bin";
  // The limit holds for a download to a file too: 200000 bytes are on offer and 1000 allowed, so
  // the transfer fails, and the part already written must go with it.
  limited.max_body_bytes = 1000;
  auto res = send(limited);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("response body exceeds 1000 bytes"));
  EXPECT_FALSE(std::filesystem::exists(dir / "limited.bin"));

  // Without a limit of its own, a body read into memory stops at 64 MiB.
  fake.push("GET", "/huge",
            {.content_type = "application/octet-stream", .zero_fill = runtime::http::kMemoryBodyLimit + 1});
  auto huge = send(Request::get(fake.origin() + "/huge"));
  ASSERT_FALSE(huge);
  // 64 * 1024 * 1024 is 67108864. The fake is set to send one byte more, the smallest body that
  // has to fail.
  EXPECT_THAT(huge.error().message(), HasSubstr("response body exceeds 67108864 bytes"));
  // A body over the limit has no kind of its own, so a caller can recognise it only by its text.
  EXPECT_TRUE(huge.error().is(runtime::ErrorKind::general));

  Request cancelled = Request::get(fake.origin() + "/big");
  cancelled.download_file = dir / "cancelled.bin";
  // Returns true only while nothing has arrived, so the first report of real data stops the
  // transfer.
  cancelled.on_progress = [](std::uint64_t got, std::uint64_t) { return got == 0; };
  auto c = send(cancelled);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("request cancelled"));
  // The kind lets callers tell a wanted stop from a failure without reading the text.
  EXPECT_TRUE(c.error().is(runtime::ErrorKind::cancelled));
  EXPECT_FALSE(std::filesystem::exists(dir / "cancelled.bin"));
  std::filesystem::remove_all(dir);
}

// Header lines that look like status lines ("HTTP/9 404: x", a status number too long for any
// integer) are ordinary header lines: only an answer's first line sets its status.
TEST_F(HttpTest, OnlyTheFirstLineOfAnAnswerIsItsStatus) {
  const auto dir = temp_dir();
  // For "HTTP/9 404: x" the answer carries three header lines: "X-A: 1", then "HTTP/9 404: x",
  // then "X-B: 2". The suspect line thus stands between two ordinary ones.
  auto injected = [](std::string line) {
    // The fake writes "name: value" lines by hand in its raw mode; the name carries the line.
    return std::vector<std::pair<std::string, std::string>>{{"X-A: 1\r\n" + line + "\r\nX-B", "2"}};
  };
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {404, "HTTP/9 200 OK: x"},
      {200, "HTTP/9 404: x"},
      {200, "HTTP/1.1 99999999999999999999999: big"},
  };
  for (const auto& c : cases) {
    // Queues one answer. Each case calls it twice, once before the download and once before the
    // streamed request. The declared length 7 is the size of "payload".
    const auto answer = [&] {
      fake.push("GET", "/f",
                {.status = c.status,
                 .body = "payload",
                 .content_type = "application/octet-stream",
                 .headers = injected(c.line),
                 .declared_length = 7});
    };
    answer();
    Request r = Request::get(fake.origin() + "/f");
    r.download_file = dir / "f.bin";
    auto res = send(r);
    ASSERT_TRUE(res) << c.line << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.line;
    // X-B comes after the injected line, so finding it shows that the line neither ended the
    // headers nor started a new set.
    EXPECT_EQ(res->header("X-B"), "2") << c.line;
    // A 2xx body goes to the file, any other stays in memory.
    EXPECT_EQ(std::filesystem::exists(dir / "f.bin"), c.status == 200) << c.line;
    EXPECT_EQ(res->body, c.status == 200 ? "" : "payload") << c.line;
    // Without this the next case with status 200 would fail, because a download refuses to replace
    // an existing file. After the 404 case there is nothing to remove, which is no error.
    std::filesystem::remove(dir / "f.bin");

    answer();
    Request streamed = Request::get(fake.origin() + "/f");
    // 0 is no HTTP status, so a match below also proves that on_head was called.
    long seen = 0;
    streamed.on_head = [&](const Response& head) {
      seen = head.status;
      return true;
    };
    streamed.on_chunk = [](std::string_view) { return true; };
    auto s = send(streamed);
    ASSERT_TRUE(s) << c.line << ": " << s.error().message();
    EXPECT_EQ(seen, c.status) << c.line;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, UploadsStreamFromAFile) {
  const auto dir = temp_dir();
  std::string content;
  // The bytes run from 0 to 250 and start over, so NUL, CR and LF all occur. As 251 is odd and
  // prime, the pattern does not line up with buffers sized by powers of two, and a lost or
  // repeated block would show.
  for (int i = 0; i < 50000; ++i) content += static_cast<char>(i % 251);
  std::ofstream(dir / "in.bin", std::ios::binary) << content;
  fake.push("PUT", "/up", {.status = 200});
  fake.push("POST", "/up", {.status = 200});
  for (const char* method : {"PUT", "POST"}) {
    Request r;
    r.method = method;
    r.url = fake.origin() + "/up";
    r.upload_file = dir / "in.bin";
    r.content_type = "application/octet-stream";
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& rec : reqs) {
    EXPECT_EQ(rec.body, content);
    // The length is announced up front from the file's size.
    EXPECT_EQ(rec.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(rec.header("content-type"), "application/octet-stream");
  }
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[1].method, "POST");

  Request missing;
  missing.method = "PUT";
  missing.url = fake.origin() + "/up";
  missing.upload_file = dir / "absent.bin";
  // A file that cannot be opened gives an error Result.
  EXPECT_FALSE(send(missing));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, UploadRangesSendJustTheirBytes) {
  const auto dir = temp_dir();
  std::string content;
  // i * 7 alone would repeat every 256 bytes; the term i / 251 shifts the pattern as it goes, so a
  // range read from the wrong offset does not look like the right one. The largest product is
  // about 2.1 million and fits an int.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 7 + i / 251) % 256);
  std::ofstream(dir / "in.bin", std::ios::binary) << content;
  struct Case {
    std::uint64_t offset, length;
  };
  // The first three ranges join up to the whole file of 300000 bytes. {300000, 0} starts exactly
  // at the end and is still valid, being empty; substr() also accepts that offset and gives an
  // empty string. {123, 1} is a single byte.
  const Case cases[] = {{0, 100000}, {100000, 150000}, {250000, 50000}, {300000, 0}, {123, 1}};
  for (std::size_t i = 0; i < std::size(cases); ++i) fake.push("PUT", "/up", {.status = 200});
  for (const auto& k : cases) {
    Request r;
    r.method = "PUT";
    r.url = fake.origin() + "/up";
    r.upload_file = dir / "in.bin";
    r.upload_range = runtime::http::FileRange{k.offset, k.length};
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].body, content.substr(cases[i].offset, cases[i].length)) << i;
    EXPECT_EQ(reqs[i].header("content-length"), std::to_string(cases[i].length)) << i;
  }

  // A range beyond the end, or without a file, is refused before anything is sent.
  for (const Case k : {Case{300000, 1}, Case{299999, 2}, Case{~std::uint64_t{0}, 2}}) {
    Request r;
    r.method = "PUT";
    r.url = fake.origin() + "/up";
    r.upload_file = dir / "in.bin";
    // The first two ranges end one byte past the file. The third wraps: 2^64 - 1 plus 2 is 1 in 64
    // bits, so comparing offset + length with the file size would let it through.
    r.upload_range = runtime::http::FileRange{k.offset, k.length};
    auto res = send(r);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), HasSubstr("the range lies outside the file"));
  }
  Request no_file;
  no_file.method = "PUT";
  no_file.url = fake.origin() + "/up";
  no_file.upload_range = runtime::http::FileRange{0, 1};
  EXPECT_FALSE(send(no_file));
  // Still the five uploads from above: none of the refused requests reached the server.
  EXPECT_EQ(fake.request_count(), std::size(cases));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, ConnectionReuseKeepsOneConnectionForASeries) {
  const auto dir = temp_dir();
  std::ofstream(dir / "in.bin", std::ios::binary) << std::string(70000, 'q');
  fake.on("PUT", "/up", [](const test_support::RecordedRequest&) { return ScriptedResponse{.status = 200}; });
  fake.on("GET", "/s", [](const test_support::RecordedRequest&) { return ScriptedResponse{.body = "{}"}; });
  // One series is six requests, a GET and a PUT three times over, to show that an upload leaves
  // the connection fit for the next request. An ASSERT in here leaves only the lambda, not the
  // test.
  auto series = [&](const Client& c) {
    for (int i = 0; i < 3; ++i) {
      auto got = send(Request::get(fake.origin() + "/s"), &c);
      ASSERT_TRUE(got) << got.error().message();
      Request r;
      r.method = "PUT";
      r.url = fake.origin() + "/up";
      r.upload_file = dir / "in.bin";
      // The ranges start at 0, 1000 and 2000 and end at 62000 at the latest, inside the 70000
      // bytes of the file.
      r.upload_range = runtime::http::FileRange{std::uint64_t(i) * 1000, 60000};
      auto put = send(r, &c);
      ASSERT_TRUE(put) << put.error().message();
      EXPECT_EQ(put->status, 200);
    }
  };
  EXPECT_FALSE(client.reuses_connections());
  series(client);
  // By default each request opens its own connection: six requests, six connections.
  EXPECT_EQ(fake.connection_count(), 6u);
  const Client reusing = client.with_connection_reuse();
  EXPECT_TRUE(reusing.reuses_connections());
  series(reusing);
  // The reusing client added a single connection for its six requests.
  EXPECT_EQ(fake.connection_count(), 7u);
  // A copy takes the same idle connection.
  const Client copy = reusing;
  series(copy);
  EXPECT_EQ(fake.connection_count(), 7u);
  // Three series of six requests went over those seven connections.
  EXPECT_EQ(fake.request_count(), 18u);

  // Requests from several threads at once each have a transfer of their own.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // send_blocking() runs on the calling thread, so this part needs no runtime.
        auto r = reusing.send_blocking(Request::get(fake.origin() + "/s"));
        if (r && r->status == 200 && r->body == "{}") ++good;
      }
    });
  // Destroying a std::thread that was not joined ends the program, so the joins must come before
  // threads goes out of scope; they also make the count final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
  // Four threads need at most four transfers at a time, so at most four new connections join the
  // seven. Fewer is possible, as timing decides how often an idle one is found.
  EXPECT_LE(fake.connection_count(), 7u + 4u);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, StalledServerTimesOut) {
  fake.push("GET", "/stall", {.stall = true});
  // The short stall timeout is what ends the request; the fake never completes its answer.
  Client impatient{ClientOptions{.trust_anchors_pem = pki().ca.cert_pem(), .stall_timeout = std::chrono::seconds(1)}};
  auto res = send(Request::get(fake.origin() + "/stall"), &impatient);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("error sending request for url"));
  EXPECT_TRUE(res.error().is(runtime::ErrorKind::timed_out));
}

TEST(HttpTimeouts, SilentPeerHitsTheConnectTimeout) {
  // A listening socket that is never accepted: TCP connects, the TLS handshake gets no answer.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one; getsockname() below reads back
  // which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  runtime::Runtime rt{2};
  // The two limits lie far apart so that the 10 second bound below can tell them apart: only the
  // connect timeout can end the request that soon, which means it has to cover the TLS handshake
  // as well.
  Client client{ClientOptions{.trust_anchors_pem = pki().ca.cert_pem(),
                              .connect_timeout = std::chrono::milliseconds(300),
                              .stall_timeout = std::chrono::seconds(30)}};
  const auto t0 = std::chrono::steady_clock::now();
  auto res = rt.block_on(client.send(Request::get(url)));
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(listener);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("error sending request for url (" + url + ")"));
  EXPECT_TRUE(res.error().is(runtime::ErrorKind::timed_out));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HttpTest, DroppedConnectionAndSecretsInUrlsStayOutOfErrors) {
  fake.push("GET", "/drop", {.drop = true});
  std::string url = fake.origin();
  url.insert(url.find("://") + 3, "user:pw@");
  auto res = send(Request::get(url + "/drop?signature=SECRET"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message().find("SECRET"), std::string::npos) << res.error().message();
  EXPECT_EQ(res.error().message().find("pw@"), std::string::npos) << res.error().message();
  // The reported URL loses the user part and the query but keeps origin and path, which is enough
  // to find the failing request.
  EXPECT_THAT(res.error().message(), HasSubstr("(" + fake.origin() + "/drop)"));
}

}  // namespace
