#include "runtime/http.hpp"

#include <charconv>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace runtime::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The URL as error texts show it: without user info, query and fragment, which may carry secrets
// (signed upload addresses put their signature in the query).
std::string url_for_errors(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u);
  auto authority_begin = scheme_end + 3;
  auto authority_end = u.find('/', authority_begin);
  auto authority = u.substr(authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                     : authority_end - authority_begin);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  std::string out(u.substr(0, authority_begin));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += u.substr(authority_end);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void assign(int fd) noexcept {
    reset();
    fd_ = fd;
  }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() noexcept { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

// State shared with curl's callbacks during one transfer.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  long current_status = 0;  // of the answer whose headers are arriving
  bool in_headers = false;
  CURL* handle = nullptr;
  bool at_status_line = true;    // the next header line starts an answer
  bool final_head_done = false;  // the whole head of a non-interim answer arrived
  int download_fd = -1;          // open download file, or -1
  bool body_to_file = false;     // decided at the first body byte
  bool body_decided = false;
  std::optional<std::string> local_error;     // set by a callback that aborted the transfer
  ErrorKind local_kind = ErrorKind::general;  // what `local_error` means to the caller
  int upload_fd = -1;
  // A range upload: where it starts in the file, how long it is, and how much of it was read.
  std::uint64_t range_offset = 0, range_length = 0, range_read = 0;
  // Stall detection: the last time a byte moved either way.
  std::chrono::steady_clock::duration stall_limit{};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of one answer's head: the next line, if any, is the status line of another (trailer
    // lines after a body are not: see body_decided).
    t->at_status_line = true;
    if (t->current_status >= 200) t->final_head_done = true;
    return n;
  }
  if (t->at_status_line && !t->body_decided) {
    // A new answer begins (an interim 1xx, a redirect, or the final one): forget the last. Only
    // this first line is a status line; a later header line that looks like one is not.
    t->at_status_line = false;
    t->final_head_done = false;
    t->response.headers.clear();
    t->response.reason.clear();
    long code = 0;
    if (t->handle) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0 && line.starts_with("HTTP/")) {
      // Three digits at most: no status number can overflow.
      auto sp = line.find(' ');
      auto digits = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3);
      for (char c : digits) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
    }
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      auto rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = std::string(rest.substr(sp2 + 1));
    }
    t->current_status = code;
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Hands the final answer's head to a streaming caller.
bool call_on_head(Transfer& t, long status) {
  Response head;
  head.status = status;
  head.reason = t.response.reason;
  head.headers = t.response.headers;
  if (auto length = head.header("Content-Length")) {
    std::uint64_t v = 0;
    auto r = std::from_chars(length->data(), length->data() + length->size(), v);
    if (r.ec == std::errc() && r.ptr == length->data() + length->size()) head.content_length = v;
  }
  if (t.request->on_head(head)) return true;
  t.local_error = "request cancelled";
  t.local_kind = ErrorKind::cancelled;
  return false;
}

bool cancel_requested(Transfer& t);

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (cancel_requested(*t)) return CURL_WRITEFUNC_ERROR;
  if (!t->body_decided) {
    t->body_decided = true;
    t->body_to_file = t->download_fd >= 0 && t->current_status >= 200 && t->current_status <= 299;
    if (t->request->on_head && !call_on_head(*t, t->current_status)) return CURL_WRITEFUNC_ERROR;
  }
  // A body kept in memory is bounded even when the caller set no limit.
  const bool in_memory = !t->request->on_chunk && !t->body_to_file;
  const std::optional<std::uint64_t> limit =
      t->request->max_body_bytes ? t->request->max_body_bytes
                                 : (in_memory ? std::optional<std::uint64_t>(kMemoryBodyLimit) : std::nullopt);
  if (limit && t->response.body_bytes + n > *limit) {
    t->local_error = fmt::format("response body exceeds {} bytes", *limit);
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->request->on_chunk) {
    if (!t->request->on_chunk(std::string_view(data, n))) {
      t->local_error = "request cancelled";
      t->local_kind = ErrorKind::cancelled;
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (t->body_to_file) {
    if (!write_all(t->download_fd, data, n)) {
      t->local_error = fmt::format("writing the download failed: {}", std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  t->response.body_bytes += n;
  return n;
}

size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    ssize_t r = ::read(t->upload_fd, buffer, size * count);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    t->local_error = fmt::format("reading the upload failed: {}", std::strerror(errno));
    return CURL_READFUNC_ABORT;
  }
}

// Reads a range upload with pread, so that the file position does not matter and a rewind (curl
// resends the body when a reused connection turns out closed) is only a counter.
size_t on_range_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::uint64_t left = t->range_length - t->range_read;
  if (left == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
  for (;;) {
    ssize_t r = ::pread(t->upload_fd, buffer, want, static_cast<off_t>(t->range_offset + t->range_read));
    if (r > 0) {
      t->range_read += static_cast<std::uint64_t>(r);
      return static_cast<size_t>(r);
    }
    if (r < 0 && errno == EINTR) continue;
    t->local_error = r == 0 ? std::string("reading the upload failed: the file ended early")
                            : fmt::format("reading the upload failed: {}", std::strerror(errno));
    return CURL_READFUNC_ABORT;
  }
}

int on_range_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->range_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t->range_read = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A cancelled token ends the transfer from curl's callbacks: curl calls the progress one at
// least once a second, and the body one with every piece.
bool cancel_requested(Transfer& t) {
  if (!t.request->cancel.cancelled()) return false;
  t.local_error = "request cancelled";
  t.local_kind = ErrorKind::cancelled;
  return true;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (cancel_requested(*t)) return 1;
  // curl's own low-speed check averages over several seconds, so a stall right after an upload is
  // noticed late; this one counts from the last byte that moved.
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->stall_limit) {
    t->local_error = fmt::format("no data received or sent for {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(t->stall_limit).count());
    t->local_kind = ErrorKind::timed_out;
    return 1;
  }
  if (!t->request->on_progress) return 0;
  if (!t->request->on_progress(static_cast<std::uint64_t>(std::max<curl_off_t>(0, dlnow)),
                               static_cast<std::uint64_t>(std::max<curl_off_t>(0, dltotal)))) {
    t->local_error = "request cancelled";
    t->local_kind = ErrorKind::cancelled;
    return 1;
  }
  return 0;
}

Result<void> check_request(const Request& r) {
  if (r.method.empty()) return fail("invalid request: empty method");
  for (unsigned char c : r.method)
    if (!is_token_char(c)) return fail("invalid request: bad method");
  for (const auto& h : r.headers)
    if (auto ok = validate_header(h.name, h.value); !ok) return ok;
  if (r.bearer_token)
    if (auto ok = validate_header("Authorization", *r.bearer_token); !ok) return ok;
  if (auto ok = validate_header("Content-Type", r.content_type); !ok) return ok;
  if (r.body && r.upload_file) return fail("invalid request: both a body and an upload file");
  if (r.upload_range && !r.upload_file) return fail("invalid request: an upload range without an upload file");
  if (r.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
    return fail("invalid request: bad characters in the URL");
  return {};
}

}  // namespace

Result<void> validate_header(std::string_view name, std::string_view value) {
  if (name.empty()) return fail("invalid header: empty name");
  for (unsigned char c : name)
    if (!is_token_char(c)) return fail(fmt::format("invalid header name `{}`", name));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(fmt::format("invalid header value for `{}`: it contains CR, LF or NUL", name));
  return {};
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post_json(std::string url, std::string json_text) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.content_type = "application/json";
  return r;
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  if (!phrase) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

std::string Response::status_text() const { return http::status_text(status); }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

// The idle transfer handles of a client and its copies. A curl handle keeps its connections (and
// TLS sessions and DNS answers) open after a transfer, so the next request that takes it goes out
// on the same connection. Each handle serves one transfer at a time: a request takes one from
// here (or makes a new one) and gives it back, reset, when it is done.
struct Client::Share {
  static constexpr std::size_t kMaxIdle = 4;  // bounds the open sockets kept behind
  std::mutex mutex;
  std::vector<CURL*> idle;

  Share() = default;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() {
    for (CURL* h : idle) curl_easy_cleanup(h);  // closes the connections still open
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    // Drops every option (and so every pointer into the finished transfer), keeps the connections.
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client Client::with_connection_reuse() const {
  Client copy = *this;
  copy.share_ = std::make_shared<Share>();
  return copy;
}

namespace {
// A named job instead of a lambda temporary in the co_await expression: g++ 12 mishandles the
// lifetime of such temporaries across the suspension.
struct SendJob {
  Client client;
  Request request;
  Result<Response> operator()() const { return client.send_blocking(request); }
};

Task<Result<Response>> run_send_job(SendJob job) { co_return co_await blocking(std::move(job)); }

}  // namespace

// Not a coroutine itself: the job copies the client now, so the awaitable does not depend on the
// client object living until it is awaited.
Task<Result<Response>> Client::send(Request request) const { return run_send_job(SendJob{*this, std::move(request)}); }

Result<Response> Client::send_blocking(const Request& request) const {
  if (auto ok = check_request(request); !ok) return fail(ok.error());
  const std::string shown_url = url_for_errors(request.url);
  auto transport_error = [&](std::string_view what, ErrorKind kind = ErrorKind::general) {
    return fail(kind, fmt::format("error sending request for url ({}): {}", shown_url, what));
  };
  if (request.cancel.cancelled()) return transport_error("request cancelled", ErrorKind::cancelled);

  // A handle of the client's own (kept for the next request) or one for this request alone.
  struct Handle {
    CURL* h;
    Share* share;
    ~Handle() {
      if (!h) return;
      if (share) share->give(h);
      else curl_easy_cleanup(h);
    }
    CURL* get() const noexcept { return h; }
    explicit operator bool() const noexcept { return h != nullptr; }
  } curl{share_ ? share_->take() : curl_easy_init(), share_.get()};
  if (!curl) return transport_error("could not create a transfer");
  CURL* h = curl.get();
  Transfer t;
  t.request = &request;
  t.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca_blob{};
  if (!options_.trust_anchors_pem.empty()) {
    ca_blob.data = const_cast<char*>(options_.trust_anchors_pem.data());
    ca_blob.len = options_.trust_anchors_pem.size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
    // Only the given anchors: neither the system bundle nor its folder beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout.count())));
  t.stall_limit = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), options_.stall_timeout);
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // curl reads only the lower-case http_proxy (CGI programs get a request's Proxy header as
  // HTTP_PROXY); a client that names the upper-case form takes it here.
  std::string proxy;
  if (options_.upper_case_http_proxy && !std::getenv("http_proxy") && request.url.size() > 7 &&
      ascii_iequal(std::string_view(request.url).substr(0, 7), "http://")) {
    if (const char* upper = std::getenv("HTTP_PROXY"); upper && *upper) {
      proxy = upper;
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    }
  }
  if (request.decompress) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode

  if (request.redirects == Redirects::limited) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, std::max(0L, request.max_redirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  for (const auto& hd : request.headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    add_header(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (request.bearer_token) add_header("Authorization: Bearer " + *request.bearer_token);
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  add_header("Expect:");  // no 100-continue round trip before uploads

  Fd upload;
  if (request.upload_file) {
    upload.assign(::open(request.upload_file->c_str(), O_RDONLY | O_CLOEXEC));
    if (upload.get() < 0)
      return fail(fmt::format("cannot open {}: {}", request.upload_file->string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(upload.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(fmt::format("cannot upload {}: not a regular file", request.upload_file->string()));
    t.upload_fd = upload.get();
    curl_off_t upload_size = st.st_size;
    if (request.upload_range) {
      const auto& range = *request.upload_range;
      const auto file_size = static_cast<std::uint64_t>(st.st_size);
      if (range.offset > file_size || range.length > file_size - range.offset)
        return fail(fmt::format("cannot upload {}: the range lies outside the file", request.upload_file->string()));
      t.range_offset = range.offset;
      t.range_length = range.length;
      upload_size = static_cast<curl_off_t>(range.length);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_range_read);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_range_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
      // Large parts: fewer, larger reads and writes per part.
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload_read);
    }
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, upload_size);
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, upload_size);
      if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Fd download;
  if (request.download_file) {
    download.assign(::open(request.download_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (download.get() < 0)
      return fail(fmt::format("cannot create {}: {}", request.download_file->string(), std::strerror(errno)));
    t.download_fd = download.get();
  }
  auto remove_download = [&] {
    if (request.download_file) {
      download.reset();
      ::unlink(request.download_file->c_str());
    }
  };

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    remove_download();
    // A streaming caller hears of an answer whose head arrived even when its body never did.
    if (request.on_head && !t.body_decided && t.final_head_done && !t.local_error) {
      t.body_decided = true;
      call_on_head(t, t.current_status);
      t.local_error.reset();
      t.local_kind = ErrorKind::general;
    }
    if (t.local_error) return transport_error(*t.local_error, t.local_kind);
    std::string what = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    return transport_error(what, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::general);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  if (request.on_head && !t.body_decided) {
    // An answer without body bytes: the streaming caller still sees its head.
    t.body_decided = true;
    if (!call_on_head(t, status)) return transport_error(*t.local_error, t.local_kind);
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.response.effective_url = effective;
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.response.content_length = static_cast<std::uint64_t>(length);

  if (request.download_file) {
    if (t.response.success()) {
      if (::fsync(download.get()) != 0 || ::close(download.release()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(request.download_file->c_str());
        return transport_error("writing the download failed: " + why);
      }
    } else {
      // Not the wanted content: keep no file behind.
      remove_download();
    }
  }
  return std::move(t.response);
}

}  // namespace runtime::http
