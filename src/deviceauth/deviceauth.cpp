#include "deviceauth/deviceauth.hpp"

#include "runtime/base64.hpp"
#include "runtime/private_files.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "runtime/json_read.hpp"
#include "runtime/sync.hpp"
#include "runtime/text.hpp"

namespace deviceauth {

namespace json = runtime::json;
using runtime::Result;
using runtime::Task;

namespace {

// ---- Locks per session file ---------------------------------------------------------------------

struct FileLocks {
  std::mutex file;              // short sections: save, load-compare-delete
  runtime::Semaphore renew{1};  // one renewal at a time
};

std::shared_ptr<FileLocks> locks_for(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<FileLocks>> registry;
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec);
  std::string k = (ec ? path : key).lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[k];
  if (!slot) slot = std::make_shared<FileLocks>();
  return slot;
}

// ---- Records -----------------------------------------------------------------------------------

// clang-format off
const json::Record<TokenSet> token_set_record("struct TokenSet", {
    json::required<&TokenSet::access_token>("access_token"),
    json::optional<&TokenSet::refresh_token, json::Written::null_if_absent>("refresh_token"),
    json::optional<&TokenSet::token_type, json::Written::null_if_absent>("token_type"),
    json::optional<&TokenSet::expires_in, json::Written::null_if_absent>("expires_in"),
    json::optional<&TokenSet::obtained_at_epoch_seconds, json::Written::null_if_absent>("obtained_at_epoch_seconds"),
});

const json::Record<TokenResponse> token_response_record("struct TokenResponse", {
    json::optional<&TokenResponse::access_token>("access_token"),
    json::optional<&TokenResponse::refresh_token>("refresh_token"),
    json::optional<&TokenResponse::token_type>("token_type"),
    json::optional<&TokenResponse::expires_in>("expires_in"),
    json::optional<&TokenResponse::error>("error"),
    json::optional<&TokenResponse::error_description>("error_description"),
});

}  // namespace

// Also the reply of `device_auth_start`, passed on unchanged.
const json::Record<DeviceCodeResponse>& json_record(std::type_identity<DeviceCodeResponse>) {
  static const json::Record<DeviceCodeResponse> r("struct DeviceCodeResponse", {
      json::required<&DeviceCodeResponse::device_code>("device_code"),
      json::required<&DeviceCodeResponse::user_code>("user_code"),
      json::required<&DeviceCodeResponse::verification_uri>("verification_uri"),
      json::optional<&DeviceCodeResponse::verification_uri_complete, json::Written::null_if_absent>("verification_uri_complete"),
      json::defaulted<&DeviceCodeResponse::interval>("interval"),
      json::defaulted<&DeviceCodeResponse::expires_in>("expires_in"),
  });
  return r;
}

const json::Record<AuthStatus>& json_record(std::type_identity<AuthStatus>) {
  static const json::Record<AuthStatus> r("struct AuthStatus", {
      json::written<&AuthStatus::signed_in>("signed_in"),
  });
  return r;
}
// clang-format on

namespace {

std::uint64_t epoch_seconds(runtime::SystemTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// ---- Files -------------------------------------------------------------------------------------

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

Result<void> save_unlocked(const std::filesystem::path& path, const TokenSet& set) {
  auto written = runtime::files::write_private(path, encode_token_set(set));
  // Once renamed, the new session is in place: what fails after that is not the save's failure.
  if (!written && !written.error().after_rename()) return runtime::fail(written.error().error.message());
  return {};
}

std::string sign_in_first_text(const AccountService& service) {
  return fmt::format("auth_required: sign in with {} first", service.domain);
}

// ---- Requests ----------------------------------------------------------------------------------

std::string compact(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return out;
}

bool is_blank(const std::optional<std::string>& s) { return !s || runtime::text::trim(*s).empty(); }

}  // namespace

// ---- Records' JSON -----------------------------------------------------------------------------

std::string encode_token_set(const TokenSet& set) {
  std::string out;
  json::Writer w(out, json::Style::indented);
  token_set_record.write(w, set);
  return out;
}

Result<TokenSet> decode_token_set(std::string_view text) { return json::decode(text, token_set_record); }
Result<TokenResponse> decode_token_response(std::string_view text) { return json::decode(text, token_response_record); }
Result<DeviceCodeResponse> decode_device_code_response(std::string_view text) {
  return json::decode(text, json::record_for<DeviceCodeResponse>());
}

// ---- The session file --------------------------------------------------------------------------

std::optional<TokenSet> load(const std::filesystem::path& path) {
  // A writer killed before its rename left the whole token set in a temporary sibling.
  runtime::files::sweep_stale_temporaries(path);
  auto bytes = runtime::files::read_whole(path);
  if (!bytes) return std::nullopt;
  auto set = decode_token_set(*bytes);
  if (!set) return std::nullopt;
  return std::move(*set);
}

Result<void> save(const std::filesystem::path& path, const TokenSet& set) {
  auto locks = locks_for(path);
  std::lock_guard lock(locks->file);
  return save_unlocked(path, set);
}

void clear(const std::filesystem::path& path) {
  auto locks = locks_for(path);
  std::lock_guard lock(locks->file);
  remove_quietly(path);
  runtime::files::sweep_stale_temporaries(path);
}

// ---- Freshness ---------------------------------------------------------------------------------

std::optional<std::uint64_t> token_expiry(const TokenSet& set) {
  const std::string_view token = set.access_token;
  if (auto first = token.find('.'); first != std::string_view::npos) {
    auto rest = token.substr(first + 1);
    auto payload = rest.substr(0, rest.find('.'));
    if (auto bytes = runtime::base64::decode_url(payload)) {
      if (auto value = json::parse_value(*bytes); value && value->is_object()) {
        auto exp = value->find("exp");
        if (exp != value->end() && exp->is_number_unsigned()) return exp->get<std::uint64_t>();
      }
    }
  }
  if (set.obtained_at_epoch_seconds && set.expires_in)
    return saturating_add(*set.obtained_at_epoch_seconds, *set.expires_in);
  return std::nullopt;
}

bool token_is_fresh(const TokenSet& set, runtime::SystemTime now) {
  auto expiry = token_expiry(set);
  if (!expiry) return true;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t threshold = since_epoch < 0 ? FRESHNESS_MARGIN_SECONDS
                                                  : saturating_add(static_cast<std::uint64_t>(since_epoch),
                                                                   FRESHNESS_MARGIN_SECONDS);
  return *expiry > threshold;
}

bool requires_sign_in(const TokenSet& set, runtime::SystemTime now) {
  return !token_is_fresh(set, now) && is_blank(set.refresh_token);
}

// ---- Redaction ---------------------------------------------------------------------------------

std::string redact_reply(std::string_view text, std::initializer_list<std::string_view> secrets,
                         std::size_t max_bytes) {
  static constexpr std::string_view kRedacted = "[redacted]";
  static constexpr std::string_view kKeys[] = {"access_token", "refresh_token", "id_token", "device_code"};
  std::string out(text);
  for (auto key : kKeys) {
    // JSON members: "key" : "value"
    const std::string quoted = fmt::format("\"{}\"", key);
    for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1)) {
      std::size_t i = at + quoted.size();
      while (i < out.size() && std::strchr(" \t\r\n", out[i]) && out[i] != 0) ++i;
      if (i >= out.size() || out[i] != ':') continue;
      ++i;
      while (i < out.size() && std::strchr(" \t\r\n", out[i]) && out[i] != 0) ++i;
      if (i >= out.size() || out[i] != '"') continue;
      std::size_t j = i + 1;
      while (j < out.size() && out[j] != '"') j += (out[j] == '\\') ? 2 : 1;
      j = std::min(j, out.size());
      out.replace(i + 1, j - (i + 1), kRedacted);
    }
    // Form fields and query parameters: key=value
    const std::string assign = fmt::format("{}=", key);
    for (std::size_t at = out.find(assign); at != std::string::npos; at = out.find(assign, at + 1)) {
      std::size_t i = at + assign.size();
      std::size_t j = out.find_first_of("&\" \t\r\n<>;,", i);
      if (j == std::string::npos) j = out.size();
      out.replace(i, j - i, kRedacted);
    }
  }
  for (auto secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size()))
      out.replace(at, secret.size(), kRedacted);
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// ---- Renewal -----------------------------------------------------------------------------------

Task<std::expected<TokenSet, RefreshFailure>> refresh(const TokenSet& saved, const AccountService& service) {
  if (is_blank(saved.refresh_token))
    co_return std::unexpected(RefreshFailure{.text = "saved session has no refresh token", .no_refresh_token = true});
  const std::string& refresh_token = *saved.refresh_token;

  runtime::http::Client client(service.http);
  // Requests are built as named values: g++ 12 mishandles non-trivial temporaries inside co_await.
  auto request = runtime::http::Request::post_json(
      service.base_url + "/oauth/token",
      compact({{"client_id", CLIENT_ID}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(RefreshFailure{.text = response.error().message()});

  const long status = response->status;
  auto reply = decode_token_response(response->body);
  if (!reply) {
    co_return std::unexpected(
        RefreshFailure{.text = fmt::format("unexpected refresh response ({}): {}: {}", response->status_text(),
                                           redact_reply(reply.error().message(), {refresh_token, saved.access_token}),
                                           redact_reply(response->body, {refresh_token, saved.access_token})),
                       .status = status});
  }
  if (!reply->access_token) {
    co_return std::unexpected(RefreshFailure{
        .text = fmt::format("refresh failed ({}): {} {}", response->status_text(),
                            redact_reply(reply->error.value_or("missing_access_token"),
                                         {refresh_token, saved.access_token}),
                            redact_reply(reply->error_description.value_or(""), {refresh_token, saved.access_token})),
        .status = status,
        .error_code = reply->error});
  }
  TokenSet renewed;
  renewed.access_token = std::move(*reply->access_token);
  renewed.refresh_token = reply->refresh_token ? std::move(reply->refresh_token) : saved.refresh_token;
  renewed.token_type = reply->token_type ? std::move(reply->token_type) : saved.token_type;
  renewed.expires_in = reply->expires_in ? reply->expires_in : saved.expires_in;
  renewed.obtained_at_epoch_seconds = epoch_seconds(service.clock->now());
  co_return renewed;
}

bool refresh_token_rejected(const RefreshFailure& failure) {
  if (failure.no_refresh_token) return true;
  if (failure.status && (*failure.status == 400 || *failure.status == 401 || *failure.status == 403)) return true;
  if (failure.error_code) {
    const std::string& code = *failure.error_code;
    if (code.find("invalid_grant") != std::string::npos || code.find("unauthorized") != std::string::npos) return true;
  }
  return false;
}

Result<TokenSet> resolve_refresh_failure(const std::filesystem::path& path, const TokenSet& saved,
                                         const RefreshFailure& failure, const AccountService& service) {
  if (!refresh_token_rejected(failure))
    return runtime::fail(runtime::ErrorKind::auth_refresh_failed, "auth_refresh_failed: " + failure.text);
  auto locks = locks_for(path);
  std::lock_guard lock(locks->file);
  auto current = load(path);
  if (current && (current->access_token != saved.access_token || current->refresh_token != saved.refresh_token)) {
    if (token_is_fresh(*current, service.clock->now())) return std::move(*current);
    return runtime::fail(runtime::ErrorKind::auth_refresh_failed,
                         "auth_refresh_failed: saved session was rotated by another process; retry");
  }
  remove_quietly(path);
  return runtime::fail(runtime::ErrorKind::auth_required,
                       fmt::format("auth_required: saved session expired; sign in with {} again", service.domain));
}

Task<Result<TokenSet>> load_fresh(std::filesystem::path path, AccountService service) {
  auto loaded = load(path);
  if (!loaded) co_return runtime::fail(runtime::ErrorKind::auth_required, sign_in_first_text(service));
  if (token_is_fresh(*loaded, service.clock->now())) co_return std::move(*loaded);

  // One renewal at a time per file: a caller that waited here usually finds the session that the
  // renewal before it saved, and sends no request.
  auto locks = locks_for(path);
  runtime::Semaphore::Permit permit = co_await locks->renew.acquire();
  auto saved = load(path);
  if (!saved) co_return runtime::fail(runtime::ErrorKind::auth_required, sign_in_first_text(service));
  if (token_is_fresh(*saved, service.clock->now())) co_return std::move(*saved);

  auto renewed = co_await refresh(*saved, service);
  if (!renewed) co_return resolve_refresh_failure(path, *saved, renewed.error(), service);
  if (auto written = save(path, *renewed); !written) co_return runtime::fail(written.error().message());
  co_return std::move(*renewed);
}

// ---- Device sign-in ----------------------------------------------------------------------------

Task<Result<DeviceAuthStart>> start(AccountService service) {
  runtime::http::Client client(service.http);
  auto request = runtime::http::Request::post_json(service.base_url + "/oauth/device_authorization",
                                                   compact({{"client_id", CLIENT_ID},
                                                            {"scope", "openid profile email offline_access"}}));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return runtime::fail(response.error().message());
  if (!response->success()) {
    co_return runtime::fail(
        fmt::format("device_authorization failed ({}): {}", response->status_text(), redact_reply(response->body)));
  }
  auto reply = decode_device_code_response(response->body);
  if (!reply) {
    co_return runtime::fail(fmt::format("unexpected device_authorization response: {}: {}",
                                        redact_reply(reply.error().message()), redact_reply(response->body)));
  }
  co_return std::move(*reply);
}

Task<Result<void>> poll(std::string device_code, std::uint64_t interval, std::uint64_t expires_in,
                        TokenPathFn token_path, AccountService service) {
  using Seconds = std::chrono::duration<std::uint64_t>;
  runtime::Duration wait = runtime::saturating_cast<runtime::Duration>(Seconds(interval == 0 ? 1 : interval));
  const runtime::SteadyTime deadline =
      runtime::saturating_add(service.clock->steady_now(),
                              runtime::saturating_cast<runtime::Duration>(Seconds(expires_in == 0 ? 1 : expires_in)));
  runtime::http::Client client(service.http);
  const std::string body = compact({{"client_id", CLIENT_ID},
                                    {"device_code", device_code},
                                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  TokenResponse reply;
  for (;;) {
    if (service.clock->steady_now() >= deadline) co_return runtime::fail("device code expired before it was approved");
    co_await service.clock->sleep_for(wait);
    auto request = runtime::http::Request::post_json(service.base_url + "/oauth/token", body);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return runtime::fail(response.error().message());
    auto decoded = decode_token_response(response->body);
    // The reader's own message would quote the reply; the page gets the HTTP client's wording.
    if (!decoded) co_return runtime::fail("unexpected token response: error decoding response body");
    reply = std::move(*decoded);
    if (reply.access_token) break;
    if (!reply.error) {
      co_return runtime::fail(
          fmt::format("token endpoint returned {} with neither a token nor an error", response->status_text()));
    }
    if (*reply.error == "authorization_pending") continue;
    if (*reply.error == "slow_down") {
      constexpr runtime::Duration step = std::chrono::seconds(5);
      wait = wait > runtime::Duration::max() - step ? runtime::Duration::max() : wait + step;
      continue;
    }
    co_return runtime::fail(fmt::format("device authorization failed: {} {}", redact_reply(*reply.error, {device_code}),
                                        redact_reply(reply.error_description.value_or(""), {device_code})));
  }
  TokenSet set;
  set.access_token = std::move(*reply.access_token);
  set.refresh_token = std::move(reply.refresh_token);
  set.token_type = std::move(reply.token_type);
  set.expires_in = reply.expires_in;
  set.obtained_at_epoch_seconds = epoch_seconds(service.clock->now());
  auto path = token_path();
  if (!path) co_return runtime::fail(path.error().message());
  if (auto written = save(*path, set); !written) co_return runtime::fail(written.error().message());
  co_return Result<void>{};
}

// ---- Commands ----------------------------------------------------------------------------------

Result<void> sign_out(const Result<std::filesystem::path>& session_path) {
  if (!session_path) return runtime::fail(session_path.error().message());
  clear(*session_path);
  return {};
}

AuthStatus auth_status(const Result<std::filesystem::path>& session_path, runtime::SystemTime now) {
  if (!session_path) return {false};
  auto locks = locks_for(*session_path);
  std::lock_guard lock(locks->file);
  auto set = load(*session_path);
  if (!set) return {false};
  if (requires_sign_in(*set, now)) {
    remove_quietly(*session_path);
    return {false};
  }
  return {true};
}

Task<Result<DeviceAuthStart>> device_auth_start(AccountService service) {
  co_return co_await start(std::move(service));
}

Task<Result<void>> device_auth_poll(std::string device_code, std::uint64_t interval, std::uint64_t expires_in,
                                    TokenPathFn token_path, AccountService service) {
  co_return co_await poll(std::move(device_code), interval, expires_in, std::move(token_path), std::move(service));
}

}  // namespace deviceauth
