// A loopback HTTP/1.1 server for tests: HTTPS with a certificate from a test CA (or plain HTTP),
// on 127.0.0.1 and a port the system picks. Answers are scripted per method and path; every
// request is recorded (method, target, headers, body) for the test to inspect.
//
//   test_support::TestPki pki;
//   test_support::HttpsFake fake(pki.loopback);
//   fake.push("POST", "/oauth/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
//   ... client with trust anchors pki.ca.cert_pem() sends to fake.origin() + "/oauth/token" ...
//   fake.requests()[0].body
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // First header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (on the server's own timer; tests keep it short).
  std::chrono::milliseconds delay{0};
  // Never answer: keep the connection open and silent until the server stops.
  bool stall = false;
  // Close the connection without any answer.
  bool drop = false;

  // Raw bodies for download tests; any of these sends the answer by hand and closes the
  // connection after the body.
  // Announce this Content-Length whatever the body's real size.
  std::optional<std::uint64_t> declared_length;
  // Announce no length at all: the body ends when the connection closes.
  bool close_delimited = false;
  // Append this many zero bytes after `body`, streamed in pieces (large bodies without the memory).
  std::uint64_t zero_fill = 0;
  // Reset the connection (instead of closing it cleanly) after the body.
  bool reset_after_body = false;
  // Send the zero fill one byte at a time, pausing this long before each (a slow peer).
  std::chrono::milliseconds drip{0};
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpsFake {
public:
  // HTTPS with this certificate.
  explicit HttpsFake(CertKey certificate);
  // Plain HTTP.
  struct PlainTag {};
  explicit HttpsFake(PlainTag);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  std::uint16_t port() const noexcept;
  // "https://127.0.0.1:{port}" (or "http://..." for the plain server).
  std::string origin() const;
  // The same with the host name "localhost".
  std::string localhost_origin() const;

  // Scripted answers for a method and path: queued answers are used first, in order; when the
  // queue is empty the handler answers; without either the answer is 404.
  void push(std::string method, std::string path, ScriptedResponse response);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far (whether or not a request arrived on them).
  std::size_t connection_count() const;
  // Waits (really, up to `timeout`) until at least n requests have been recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
