// The user's account session: OAuth 2.0 tokens from the device authorization grant, kept in the
// private file "auth.json", renewed with the refresh-token grant when the access token is about to
// expire; and the device sign-in itself.
//
// Every caller that talks to a server in the user's name takes its session from `load_fresh`:
//   auto session = co_await deviceauth::load_fresh(path);   // TokenSet, fresh for > 60 s
//   if (!session) ... session.error().message() begins with "auth_required:" (sign in again) or
//                     "auth_refresh_failed:" (try later) — or is a write error of a renewed session
//
// The account service (origin, domain, TLS trust anchors, time-outs) and the clock are given by an
// `AccountService`; the default one is the product's service from the build settings
// VESK_ACCOUNT_BASE_URL / VESK_ACCOUNT_DOMAIN with the system's trust roots. Tests pass a loopback
// fake, a test CA and a `runtime::ManualClock`.
//
// Within one process, renewals of one session file are serialized: a caller that finds the session
// stale waits for a renewal already under way and then uses what it saved, so each refresh token is
// sent once. Writes of the file and the "delete if still unchanged" steps hold a per-file lock, so a
// reader holding a stale copy never deletes a session that another task has just saved.
//
// Error texts that quote a reply of the account service never carry tokens (access, refresh, id
// token, device code are replaced by "[redacted]") and quote at most 300 bytes of the reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/services.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace deviceauth {

// The account service's origin ("https://" and its domain, no trailing "/"), and its domain.
inline constexpr std::string_view ACCOUNT_BASE_URL = core::kAccountBaseUrl;
inline constexpr std::string_view ACCOUNT_DOMAIN = core::kAccountDomain;
// The public OAuth client id; there is no client secret.
inline constexpr std::string_view CLIENT_ID = "zivodov-node";
// An access token counts as fresh while it stays valid for more than this many seconds.
inline constexpr std::uint64_t FRESHNESS_MARGIN_SECONDS = 60;

// The saved session, the content of "auth.json".
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> obtained_at_epoch_seconds;
  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

// A reply of the token endpoint (read only).
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// The reply of the device authorization endpoint (read only), with the defaults applied to
// absent "interval" and "expires_in".
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 600;
  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};

// The reply of `device_auth_start`: the device authorization reply passed on unchanged, written as
// a compact JSON object with all six keys in the order above ("verification_uri_complete" null
// when absent).
using DeviceAuthStart = DeviceCodeResponse;
const runtime::json::Record<DeviceCodeResponse>& json_record(std::type_identity<DeviceCodeResponse>);

// The reply of `auth_status`: {"signed_in": bool}.
struct AuthStatus {
  bool signed_in = false;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
const runtime::json::Record<AuthStatus>& json_record(std::type_identity<AuthStatus>);

// Where and how the account service is reached, and which clock the module reads: origin, domain,
// trust anchors and time-outs, clock (core::AccountService, part of the services handle).
using AccountService = core::AccountService;

// ---- The session file --------------------------------------------------------------------------

// Reads and parses the file; a missing file, a read failure or an unreadable text give none.
std::optional<TokenSet> load(const std::filesystem::path& path);
// Writes the file atomically through "auth.tmp-{pid}-{ns}" created with mode 0600. The error is the
// file system's own text.
runtime::Result<void> save(const std::filesystem::path& path, const TokenSet& set);
// Deletes the file; every failure (a missing file included) is ignored.
void clear(const std::filesystem::path& path);

// The indented JSON text of the file and its reader (exposed for tests and tools).
std::string encode_token_set(const TokenSet& set);
runtime::Result<TokenSet> decode_token_set(std::string_view text);
runtime::Result<TokenResponse> decode_token_response(std::string_view text);
runtime::Result<DeviceCodeResponse> decode_device_code_response(std::string_view text);

// ---- Freshness ---------------------------------------------------------------------------------

// The expiry of the access token: the "exp" of its JSON Web Token payload when usable, else
// obtained_at + expires_in (saturating), else none.
std::optional<std::uint64_t> token_expiry(const TokenSet& set);
// Whether the access token stays valid for more than 60 s after `now` (a set without any expiry
// is fresh).
bool token_is_fresh(const TokenSet& set, runtime::SystemTime now);
// Not fresh, and no refresh token (or only white space).
bool requires_sign_in(const TokenSet& set, runtime::SystemTime now);

// ---- Renewal -----------------------------------------------------------------------------------

// The session with an access token that stays valid for more than another 60 s, renewed and saved
// first when needed. Errors: see the top of this file.
runtime::Task<runtime::Result<TokenSet>> load_fresh(std::filesystem::path path, AccountService service = {});

// Why a renewal failed: its text, and what the account service said (when it said anything).
struct RefreshFailure {
  std::string text;
  bool no_refresh_token = false;
  std::optional<long> status;             // the HTTP status of a reply that was received
  std::optional<std::string> error_code;  // the reply's OAuth "error", when it was JSON
};

// The refresh-token grant for the saved set (no file access).
runtime::Task<std::expected<TokenSet, RefreshFailure>> refresh(const TokenSet& saved, const AccountService& service);

// Whether the failure says that the saved refresh token is no longer accepted: no refresh token,
// an HTTP status 400, 401 or 403, or an OAuth error code holding "invalid_grant" or
// "unauthorized". Words that merely appear in a body that is not the service's JSON reply do not
// count.
bool refresh_token_rejected(const RefreshFailure& failure);

// Turns a failed renewal into the result of `load_fresh`: a rejected refresh token deletes the
// unchanged file ("auth_required: saved session expired; sign in with {domain} again"), or returns
// the fresh session another task or process saved meanwhile; anything else is
// "auth_refresh_failed: {text}" with the file untouched.
runtime::Result<TokenSet> resolve_refresh_failure(const std::filesystem::path& path, const TokenSet& saved,
                                                  const RefreshFailure& failure, const AccountService& service = {});

// ---- Device sign-in ----------------------------------------------------------------------------

// Asks the account service for a device code and a user code.
runtime::Task<runtime::Result<DeviceAuthStart>> start(AccountService service = {});

// Where the session file goes; may fail (e.g. "unknown path").
using TokenPathFn = std::function<runtime::Result<std::filesystem::path>()>;

// Asks the token endpoint every `interval` seconds (1 when 0; "slow_down" adds 5) until the user
// approved the device, the device code expired (`expires_in` seconds, 1 when 0) or the service
// refused; on success saves the session at `token_path()`.
runtime::Task<runtime::Result<void>> poll(std::string device_code, std::uint64_t interval, std::uint64_t expires_in,
                                          TokenPathFn token_path, AccountService service = {});

// ---- The page's commands -----------------------------------------------------------------------
// The lifecycle code passes the session path (`token_path(app)`, which may have failed).

// Deletes the session file (tokens are not revoked). Fails only with token_path's error.
runtime::Result<void> sign_out(const runtime::Result<std::filesystem::path>& session_path);
// Whether a usable session is saved; deletes one that needs a new sign-in. Never fails, renews
// nothing.
AuthStatus auth_status(const runtime::Result<std::filesystem::path>& session_path, runtime::SystemTime now);
// `start`.
runtime::Task<runtime::Result<DeviceAuthStart>> device_auth_start(AccountService service = {});
// `poll`; replies null on success.
runtime::Task<runtime::Result<void>> device_auth_poll(std::string device_code, std::uint64_t interval,
                                                      std::uint64_t expires_in, TokenPathFn token_path,
                                                      AccountService service = {});

// ---- Helpers shared with other clients of the account service ----------------------------------

// Replaces token values in a reply text (JSON members or form fields named access_token,
// refresh_token, id_token, device_code, and the given known secrets) by "[redacted]" and cuts the
// result to at most `max_bytes` bytes (at a UTF-8 boundary, "..." appended when cut).
std::string redact_reply(std::string_view text, std::initializer_list<std::string_view> secrets = {},
                         std::size_t max_bytes = 300);

}  // namespace deviceauth
