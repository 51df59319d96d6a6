// Requests to the Zundra service.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <memory>
#include <mutex>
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

constexpr std::size_t kErrorChars = 240;
constexpr int kMaxRedirects = 10;

std::string status_phrase(long status) {
  std::string text = runtime::http::status_text(status);
  // status_text gives the number alone when there is no standard phrase.
  if (text == std::to_string(status)) return fmt::format("{} <unknown status code>", status);
  return text;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute target of a redirect from `from`, when it stays on `origin`: the bearer token must
// not follow the request to another scheme, host or port.
runtime::Result<std::string> redirect_target(const std::string& from, const std::string& location,
                                             const std::string& origin) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return runtime::fail("unusable redirect target");
  boost::urls::url target;
  if (auto r = boost::urls::resolve(*base, *ref, target); !r) return runtime::fail("unusable redirect target");
  if (target.has_userinfo()) return runtime::fail("redirect target holds credentials");
  std::string target_origin = std::string(target.scheme()) + "://" + std::string(target.encoded_host_and_port());
  auto normalized = normalize_base_url(target_origin);
  if (!normalized || *normalized != origin) return runtime::fail("redirect leaves the service origin");
  target.remove_fragment();
  return std::string(target.buffer());
}

}  // namespace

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
  return fmt::format("Zundra request failed ({}): {}", status_phrase(status), message);
}

runtime::Result<nlohmann::json> decode_body(std::string_view body) {
  auto value = runtime::json::parse_value(body);
  if (!value) return runtime::fail("error decoding response body");
  return std::move(*value);
}

namespace {

// What a streamed transfer saw: the status of the answer, and the body of an answer that is not a
// success (kept for its error text). Shared with the transfer thread.
struct StreamState {
  std::mutex mutex;
  long status = 0;
  std::string error_body;
};

runtime::Task<runtime::Result<runtime::http::Response>> send_to_service(core::Services app, std::string base_url,
                                                                        std::string method, std::string path,
                                                                        std::optional<nlohmann::json> body,
                                                                        BodySink sink) {
  auto origin = normalize_base_url(base_url);
  if (!origin) co_return runtime::fail(origin.error().message());
  auto token_file = token_path(app);
  if (!token_file) co_return runtime::fail(token_file.error().message());
  auto session = co_await deviceauth::load_fresh(*token_file, app.account);
  if (!session) co_return runtime::fail(session.error().message());

  runtime::http::Client client(app.zundra_http);
  runtime::http::Request request;
  request.method = std::move(method);
  request.url = *origin + path;
  request.headers.push_back({"Accept", "*/*"});
  request.bearer_token = session->access_token;
  if (body) {
    request.body = runtime::json::compact(*body);
    request.content_type = "application/json";
  }
  // Redirects are followed here, one hop at a time, so that each target can be checked.
  request.redirects = runtime::http::Redirects::none;
  auto stream = std::make_shared<StreamState>();
  if (sink) {
    request.on_head = [stream](const runtime::http::Response& head) {
      std::lock_guard lock(stream->mutex);
      stream->status = head.status;
      stream->error_body.clear();
      return true;
    };
    request.on_chunk = [stream, sink](std::string_view chunk) {
      long status;
      {
        std::lock_guard lock(stream->mutex);
        status = stream->status;
        if (status < 200 || status > 299) {
          stream->error_body.append(chunk);
          return true;
        }
      }
      return sink(chunk);
    };
  }

  for (int hop = 0;; ++hop) {
    auto response = co_await client.send(request);
    if (!response) co_return runtime::fail(response.error().message());
    if (response->success()) co_return std::move(*response);
    if (sink) {
      std::lock_guard lock(stream->mutex);
      response->body = std::move(stream->error_body);
    }
    auto location = response->header("Location");
    if (is_redirect(response->status) && location && !location->empty()) {
      if (hop >= kMaxRedirects)
        co_return runtime::fail(fmt::format("error following redirect for url ({})", request.url));
      auto target = redirect_target(request.url, *location, *origin);
      if (!target)
        co_return runtime::fail(
            fmt::format("error following redirect for url ({}): {}", request.url, target.error().message()));
      const bool to_get = response->status == 303 ||
                          ((response->status == 301 || response->status == 302) && request.method == "POST");
      if (to_get) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.reset();
        request.content_type.clear();
      }
      request.url = std::move(*target);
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
  co_return co_await send_to_service(std::move(app), std::move(base_url), std::move(method), std::move(path),
                                     std::move(body), std::move(none));
}

runtime::Task<runtime::Result<runtime::http::Response>> node_request_streamed(core::Services app, std::string base_url,
                                                                              std::string method, std::string path,
                                                                              BodySink sink) {
  std::optional<nlohmann::json> no_body;
  co_return co_await send_to_service(std::move(app), std::move(base_url), std::move(method), std::move(path),
                                     std::move(no_body), std::move(sink));
}

runtime::Task<runtime::Result<nlohmann::json>> fetch_activity(core::Services app, std::string base_url,
                                                              std::optional<std::uint64_t> cursor) {
  std::string path = cursor ? fmt::format("/api/node/activity?updated_since={}&limit=50", *cursor)
                            : std::string("/api/node/activity?limit=50");
  auto response = co_await node_request(std::move(app), std::move(base_url), "GET", std::move(path), std::nullopt);
  if (!response) co_return runtime::fail(response.error());
  co_return decode_body(response->body);
}

runtime::Task<runtime::Result<nlohmann::json>> list_projects(core::Services app, std::string base_url) {
  auto response = co_await node_request(std::move(app), std::move(base_url), "GET", "/api/node/projects", std::nullopt);
  if (!response) co_return runtime::fail(response.error());
  co_return decode_body(response->body);
}

}  // namespace zundra
