// The node's HTTP(S) client, on libcurl.
//
// Every request is awaited from a coroutine: the transfer runs as one curl easy handle on the
// blocking pool (`runtime::blocking`) and the caller resumes on its own executor with the result.
// Failures are values (`runtime::Result<Response>`); an HTTP status of 4xx/5xx is NOT a failure —
// callers look at `Response::status` themselves.
//
// Guarantees, for every call:
// - Only the "http" and "https" schemes are spoken, for the first URL and after every redirect.
// - TLS peers are always verified (certificate chain and host name). The trust anchors are the
//   client's `ClientOptions::trust_anchors_pem` (PEM text, e.g. a test CA) or, when that is empty,
//   the system's default root store. There is no switch that turns verification off.
// - Redirects follow `Request::redirects`: `Redirects::none` (default: a 3xx is returned as it is)
//   or `Redirects::limited` (at most `Request::max_redirects` hops). An "Authorization" header is
//   not sent on to another host after a redirect.
// - Connect time-out (`ClientOptions::connect_timeout`) and stall time-out
//   (`ClientOptions::stall_timeout`: the transfer fails when no byte moved for that long); both
//   fail with kind `timed_out`. There is no overall time-out, so long downloads and uploads work.
// - Header names must be HTTP tokens and header values (and bearer tokens) must not contain CR, LF
//   or NUL; such a request is refused before anything is sent.
// - Proxies from the usual environment variables (https_proxy, no_proxy, ...) are honoured; the
//   upper-case HTTP_PROXY only with `ClientOptions::upper_case_http_proxy`.
//
// Bodies: `Request::body` (bytes in memory, with `content_type`), or `Request::upload_file` (a
// file streamed from disk, its size announced in Content-Length). The answer's body is kept in
// memory (`Response::body`), or, with `Request::download_file`, a 2xx body is streamed into that
// file (created exclusively, mode 0600, flushed to disk; removed again when the transfer fails);
// non-2xx bodies always land in memory so that error texts can quote them.
//
// Example:
//   runtime::http::Client client;                       // system roots, default time-outs
//   auto r = co_await client.send(runtime::http::Request::post_json(url, body));
//   if (!r) co_return runtime::fail(r.error());         // "error sending request for url (...)..."
//   if (r->status != 200) ... r->status_text() ...       // "400 Bad Request"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

namespace runtime::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

enum class Redirects { none, limited };

struct ClientOptions {
  // PEM text of the certificates to trust. Empty: the system's default root store.
  std::string trust_anchors_pem;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The transfer fails when no byte was sent or received for this long (whole seconds; at least 1).
  std::chrono::seconds stall_timeout{60};
  // Sent as User-Agent on every request (empty, the default: no User-Agent header).
  std::string user_agent;
  // Also take an "http://" request's proxy from the upper-case HTTP_PROXY when http_proxy is unset.
  bool upper_case_http_proxy = false;
};

// Called during a transfer with the body bytes received so far and the announced length (0 when
// unknown). Returning false aborts the transfer (it then fails with "request cancelled", kind
// `cancelled`).
using ProgressFn = std::function<bool(std::uint64_t received, std::uint64_t announced)>;

struct Response;

// A byte range of a file.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The most a response body read into memory may hold when the request sets no limit (64 MiB).
inline constexpr std::uint64_t kMemoryBodyLimit = std::uint64_t{64} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as "Authorization: Bearer <token>" when present.
  std::optional<std::string> bearer_token;

  // In-memory body. `content_type` is sent as Content-Type when not empty.
  std::optional<std::string> body;
  std::string content_type;
  // Streamed body from a file (exclusive with `body`).
  std::optional<std::filesystem::path> upload_file;
  // With `upload_file`: only these bytes of it are the body (they must lie within the file), read
  // straight from the file as they are sent.
  std::optional<FileRange> upload_range;

  // Stream a 2xx answer's body into this file instead of memory.
  std::optional<std::filesystem::path> download_file;
  // Fail with "response body exceeds {n} bytes" once more than this many body bytes arrived.
  // Unset: a body read into memory (neither streamed nor downloaded) stops at kMemoryBodyLimit.
  std::optional<std::uint64_t> max_body_bytes;

  Redirects redirects = Redirects::none;
  long max_redirects = 10;

  ProgressFn on_progress;

  // Cancelling it ends the transfer in progress (within about a second even while no byte moves);
  // the request then fails with "request cancelled", like a progress callback that said stop.
  CancelToken cancel;

  // Streaming the answer to the caller instead of `body`/`download_file`. Both run on the transfer
  // thread. `on_head` is called once with the final answer's status, reason, headers and
  // announced length, before its first body byte (or at the end when it has none); `on_chunk` with
  // each piece of the body as it arrives. Either returning false aborts the transfer ("request
  // cancelled"); callers keep their own record of why.
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;

  // Ask for and undo content encodings (gzip, ...). Off where the exact bytes on the wire count.
  bool decompress = true;

  static Request get(std::string url);
  // POST with a JSON text body and "Content-Type: application/json".
  static Request post_json(std::string url, std::string json_text);
};

struct Response {
  long status = 0;
  // The reason phrase the server sent ("Bad Request"); may be empty (HTTP/2 sends none).
  std::string reason;
  std::vector<Header> headers;  // of the final answer, in arrival order
  std::string body;             // empty when the body went to `Request::download_file`
  std::string effective_url;    // the URL that answered, after redirects
  // The announced Content-Length of the final answer, when it had one.
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_bytes = 0;  // body bytes received (in memory or in the file)

  // The status with its standard reason phrase: "400 Bad Request" (see `status_text`).
  std::string status_text() const;
  bool success() const noexcept { return status >= 200 && status <= 299; }
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// "{code} {standard reason phrase}", e.g. "400 Bad Request", "200 OK"; for a code without a
// standard phrase "{code} <unknown status code>".
std::string status_text(long status);

class Client {
public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const noexcept { return options_; }

  // Sends one request and awaits the answer. The returned task holds its own copy of the client's
  // options and of the request. Errors: an invalid request ("invalid header ..."),
  // or "error sending request for url ({url}): {curl's description}" for every transport failure
  // (DNS, connect, TLS, time-out, a refused scheme, too many redirects, a body write failure).
  Task<Result<Response>> send(Request request) const;

  // The same, synchronously on the calling thread (for blocking code paths).
  Result<Response> send_blocking(const Request& request) const;

  // A copy of this client whose requests, and those of its own copies, keep their connection
  // (with its TLS session) open for the next request to the same peer, so that a series of
  // requests costs one TLS handshake. Safe for requests from several threads at once: each
  // transfer has a curl handle, and so a connection, of its own while it runs. A plain client
  // opens a new connection every time.
  Client with_connection_reuse() const;
  bool reuses_connections() const noexcept { return share_ != nullptr; }

private:
  struct Share;
  ClientOptions options_;
  std::shared_ptr<Share> share_;
};

// Checks a header (name token; value without CR, LF, NUL). Used by `send`, exposed for callers
// that want to refuse early.
Result<void> validate_header(std::string_view name, std::string_view value);

}  // namespace runtime::http
