// Requests to the Zundra service.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "deviceauth/deviceauth.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"
#include "runtime/utf8.hpp"
#include "zundra/zundra.hpp"

namespace zundra {

namespace {

// Sends authenticated requests to the service and turns each outcome into a successful response or
// an error text. The calls outside the anonymous namespace end in send_to_service, which
// normalizes the base URL, loads a fresh session and then loops, sending one hop at a time and
// checking each redirect before it follows it. The transfer callbacks and the coroutine share a
// StreamState under its mutex, which is how a failure before the answer's head is told apart from
// one in its body. JSON answers then pass through decode_body, refused statuses through
// request_failure_text.
constexpr std::size_t kErrorChars = 240;
// Hops count from 0, so ten redirects are followed and the eleventh redirect answer fails.
constexpr int kMaxRedirects = 10;

// Codes such as 300 and 304 are left out, so the send loop does not follow them even with a
// Location header.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Fills in the scheme's default, so that an https URL without a port and one with :443 compare as
// equal.
std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

struct RedirectTarget {
  std::string url;
  bool same_peer = false;  // same host and port as the request that was redirected
};

// The absolute target of a redirect from `from`. Only http and https are spoken, and a secured
// request is never sent on in the clear.
runtime::Result<RedirectTarget> redirect_target(const std::string& from, const std::string& location) {
  // The request URL must be absolute, while Location may be relative: base path /x/y with a
  // Location of ../z gives /z on the same host.
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return runtime::fail("unusable redirect target");
  boost::urls::url target;
  if (auto r = boost::urls::resolve(*base, *ref, target); !r) return runtime::fail("unusable redirect target");
  const auto scheme = target.scheme_id();
  // Checked after resolving, since a relative Location has no scheme or host of its own and takes
  // both from the base.
  if ((scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) || target.encoded_host().empty())
    return runtime::fail("unusable redirect target");
  if (base->scheme_id() == boost::urls::scheme::https && scheme == boost::urls::scheme::http)
    return runtime::fail("redirect from https to http");
  target.remove_fragment();
  // Host names compare without regard to case; folding just A to Z by hand keeps the locale out of
  // it.
  auto lower = [](std::string_view host) {
    std::string out(host);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  // The scheme itself is not compared, but going from http to https on default ports changes 80 to
  // 443 and so counts as another peer.
  const bool same_peer = lower(target.encoded_host()) == lower(base->encoded_host()) &&
                         effective_port(target) == effective_port(*base);
  return RedirectTarget{std::string(target.buffer()), same_peer};
}

// The client's description of a failed exchange: its kind and the full request URL; the
// transport's own detail stays beneath it as the cause.
runtime::Error transport_failure(const runtime::Error& error, const std::string& url) {
  // Any message that does not start with these words is described as a builder error.
  const bool sent = error.message().starts_with("error sending request");
  return error.context(fmt::format("{} for url ({})", sent ? "error sending request" : "builder error", url));
}

}  // namespace

// Prefers the service's own words: a body of {"error":"no such project"} gives a message ending in
// "no such project". A body that is not a JSON object, or has no non-empty string under "error",
// is quoted itself, cut to kErrorChars characters.
std::string request_failure_text(long status, std::string_view body) {
  const std::string text = runtime::utf8::lossy(body);
  std::string message;
  auto value = runtime::json::parse_value(text);
  if (value && value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      message = it->get<std::string>();
  }
  if (message.empty()) message = runtime::utf8::first_chars(text, kErrorChars);
  return fmt::format("Zundra request failed ({}): {}", runtime::http::status_text(status), message);
}

// Accepts any JSON value, not only objects. The parser's detail is replaced by the wording
// send_to_service uses for a body that broke off, so callers meet one text for both.
runtime::Result<nlohmann::json> decode_body(std::string_view body) {
  auto value = runtime::json::parse_value(body);
  if (!value) return runtime::fail("error decoding response body");
  return std::move(*value);
}

namespace {

// What a transfer saw: the head of the answer (once it arrived whole), and the body of an answer
// that is not a success (kept for its error text). Shared with the transfer thread.
struct StreamState {
  // Guards both fields below: the callbacks fill them during the transfer while the coroutine
  // resets and takes them.
  std::mutex mutex;
  // Cleared before each hop, so that the head of an earlier hop is not taken for this one's.
  std::optional<runtime::http::Response> head;
  std::string error_body;
};

// Returns successful responses only; everything else becomes an error. Without a sink the body is
// left in the response, with one the bytes of a successful answer go to the sink as they arrive.
runtime::Task<runtime::Result<runtime::http::Response>> send_to_service(core::Services app, std::string base_url,
                                                                        std::string method, std::string path,
                                                                        std::optional<nlohmann::json> body,
                                                                        BodySink sink, runtime::CancelToken cancel) {
  auto origin = normalize_base_url(base_url);
  if (!origin) co_return runtime::fail(origin.error().message());
  auto token_file = token_path(app);
  if (!token_file) co_return runtime::fail(token_file.error().message());
  auto session = co_await deviceauth::load_fresh(*token_file, app.account);
  if (!session) co_return runtime::fail(session.error().message());

  // A copy, so the proxy setting changed below stays with this call's client.
  runtime::http::ClientOptions options = app.zundra_http;
  options.upper_case_http_proxy = true;
  runtime::http::Client client(std::move(options));
  runtime::http::Request request;
  request.method = std::move(method);
  // The path is appended as it stands, so callers pass it with its leading slash.
  request.url = *origin + path;
  request.headers.push_back({"Accept", "*/*"});
  request.bearer_token = session->access_token;
  request.cancel = std::move(cancel);
  if (body) {
    request.body = runtime::json::compact(*body);
    request.content_type = "application/json";
  }
  // Redirects are followed here, one hop at a time, so that each target can be checked.
  request.redirects = runtime::http::Redirects::none;
  // Both callbacks hold a reference of their own, so the state lives as long as either of them.
  auto stream = std::make_shared<StreamState>();
  request.on_head = [stream](const runtime::http::Response& head) {
    std::lock_guard lock(stream->mutex);
    stream->head = head;
    // The loop moves this string out after a refused streamed answer, which leaves its content
    // unspecified; clearing it gives the next answer an empty start.
    stream->error_body.clear();
    return true;
  };
  if (sink) {
    request.on_chunk = [stream, sink](std::string_view chunk) {
      {
        std::lock_guard lock(stream->mutex);
        // Chunks of a redirect or error answer are kept from the sink, or a download would begin
        // with the text of an error page.
        if (!stream->head || !stream->head->success()) {
          stream->error_body.append(chunk);
          return true;
        }
      }
      // Runs after the lock is released, so slow work in the sink, such as a file write, does not
      // hold the mutex.
      return sink(chunk);
    };
  }

  for (int hop = 0;; ++hop) {
    {
      std::lock_guard lock(stream->mutex);
      stream->head.reset();
    }
    auto response = co_await client.send(request);
    if (!response) {
      // No head means the request itself failed, and a success head means the body broke off. A
      // head with another status becomes the response again, so its status is still reported or
      // its redirect still followed.
      std::optional<runtime::http::Response> head;
      {
        std::lock_guard lock(stream->mutex);
        head = std::move(stream->head);
      }
      // Once the head was seen, the failure is the body's.
      if (!head) co_return runtime::fail(transport_failure(response.error(), request.url));
      if (head->success()) co_return runtime::fail(response.error().context("error decoding response body"));
      // An error answer whose body broke off: its text with an empty body.
      response = std::move(*head);
      response->body.clear();
    } else if (sink && !response->success()) {
      // With a sink the error text was gathered in the shared state, so it is put back where
      // request_failure_text is given it.
      std::lock_guard lock(stream->mutex);
      response->body = std::move(stream->error_body);
    }
    if (response->success()) co_return std::move(*response);
    auto location = response->header("Location");
    if (is_redirect(response->status) && location && !location->empty()) {
      if (hop >= kMaxRedirects)
        co_return runtime::fail(fmt::format("error following redirect for url ({})", request.url));
      auto target = redirect_target(request.url, *location);
      if (!target)
        co_return runtime::fail(runtime::Error(target.error().message())
                                    .context(fmt::format("error following redirect for url ({})", request.url)));
      // 303 turns every method but HEAD into GET, 301 and 302 do so for POST only, and 307 and 308
      // repeat the method with its body. A POST answered with 302 thus goes on as a GET without a
      // body, one answered with 307 is posted again.
      const bool to_get = response->status == 303 ||
                          ((response->status == 301 || response->status == 302) && request.method == "POST");
      if (to_get) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.reset();
        request.content_type.clear();
      }
      // The account's token goes only to the peer it was meant for.
      if (!target->same_peer) request.bearer_token.reset();
      request.url = std::move(target->url);
      continue;
    }
    co_return runtime::fail(request_failure_text(response->status, response->body));
  }
}

}  // namespace

runtime::Task<runtime::Result<runtime::http::Response>> node_request(core::Services app, std::string base_url,
                                                                     std::string method, std::string path,
                                                                     std::optional<nlohmann::json> body) {
  BodySink none;
  runtime::CancelToken never;
  co_return co_await send_to_service(std::move(app), std::move(base_url), std::move(method), std::move(path),
                                     std::move(body), std::move(none), std::move(never));
}

// The sink gets chunks of the final, successful answer only, and it must be ready to run on the
// transfer thread.
runtime::Task<runtime::Result<runtime::http::Response>> node_request_streamed(core::Services app, std::string base_url,
                                                                              std::string method, std::string path,
                                                                              BodySink sink) {
  std::optional<nlohmann::json> no_body;
  runtime::CancelToken never;
  co_return co_await send_to_service(std::move(app), std::move(base_url), std::move(method), std::move(path),
                                     std::move(no_body), std::move(sink), std::move(never));
}

runtime::Task<runtime::Result<nlohmann::json>> fetch_activity(core::Services app, std::string base_url,
                                                              std::optional<std::uint64_t> cursor) {
  runtime::CancelToken never;
  co_return co_await fetch_activity(std::move(app), std::move(base_url), cursor, std::move(never));
}

runtime::Task<runtime::Result<nlohmann::json>> fetch_activity(core::Services app, std::string base_url,
                                                              std::optional<std::uint64_t> cursor,
                                                              runtime::CancelToken cancel) {
  // A cursor of 1200 gives updated_since=1200; a cursor of 0 is still sent, since only an absent
  // one leaves the parameter out.
  std::string path = cursor ? fmt::format("/api/node/activity?updated_since={}&limit=50", *cursor)
                            : std::string("/api/node/activity?limit=50");
  BodySink none;
  std::optional<nlohmann::json> no_body;
  auto response = co_await send_to_service(std::move(app), std::move(base_url), "GET", std::move(path),
                                           std::move(no_body), std::move(none), std::move(cancel));
  if (!response) co_return runtime::fail(response.error());
  co_return decode_body(response->body);
}

runtime::Task<runtime::Result<nlohmann::json>> list_projects(core::Services app, std::string base_url) {
  auto response = co_await node_request(std::move(app), std::move(base_url), "GET", "/api/node/projects", std::nullopt);
  if (!response) co_return runtime::fail(response.error());
  co_return decode_body(response->body);
}

}  // namespace zundra
