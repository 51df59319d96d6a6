#include "deviceauth/deviceauth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "support/https_fake.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"

namespace {

using deviceauth::TokenSet;
using test_support::HttpsFake;
using test_support::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const test_support::TestPki& pki() {
  static const test_support::TestPki p;
  return p;
}

std::string base64url(std::string_view in, bool padded = false) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    if (padded) out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    if (padded) out += "=";
  }
  return out;
}

std::string jwt_with_payload(std::string_view payload, bool padded = false) {
  return "eyJhbGciOiJub25lIn0." + base64url(payload, padded) + ".sig";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

constexpr std::int64_t kNow = 1'800'000'000;
const runtime::SystemTime kNowTime{std::chrono::seconds(kNow)};

// ---- Freshness ---------------------------------------------------------------------------------

TEST(DeviceAuthFreshness, Table) {
  struct Case {
    const char* what;
    std::string access_token;
    std::optional<std::uint64_t> obtained, expires_in;
    bool fresh;
  };
  const std::uint64_t now = kNow;
  auto exp = [](std::string text) { return jwt_with_payload(R"({"sub":"u","exp":)" + text + "}"); };
  const std::vector<Case> cases = {
      {"no dot, fields say fresh", "opaque", now - 100, 200, true},
      {"no dot, fields say stale", "opaque", now - 100, 150, false},
      {"no dot, no fields", "opaque", std::nullopt, std::nullopt, true},
      {"only one field", "opaque", now - 1000, std::nullopt, true},
      {"exp 1 beats the fields", exp("1"), now, 100000, false},
      {"exp far ahead beats stale fields", exp(std::to_string(now + 1000)), 0, 1, true},
      {"exp exactly now+60 is stale", exp(std::to_string(now + 60)), std::nullopt, std::nullopt, false},
      {"exp now+61 is fresh", exp(std::to_string(now + 61)), std::nullopt, std::nullopt, true},
      {"fractional exp falls back", exp("1.0"), now - 100, 150, false},
      {"exponent exp falls back", exp("1e3"), now, 1000, true},
      {"string exp falls back", exp("\"1\""), now, 1000, true},
      {"negative exp falls back", exp("-5"), now, 1000, true},
      {"exp beyond u64 falls back", exp("18446744073709551616"), now, 1000, true},
      {"no exp, fields", jwt_with_payload(R"({"sub":"u"})"), now - 100, 150, false},
      {"payload not JSON", jwt_with_payload("not json"), std::nullopt, std::nullopt, true},
      {"payload an array", jwt_with_payload("[1]"), now - 100, 150, false},
      {"undecodable payload", "a.!!!.c", now - 100, 150, false},
      {"sum saturates", "opaque", UINT64_MAX, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    TokenSet set{.access_token = c.access_token, .expires_in = c.expires_in, .obtained_at_epoch_seconds = c.obtained};
    EXPECT_EQ(deviceauth::token_is_fresh(set, kNowTime), c.fresh) << c.what;
  }
}

TEST(DeviceAuthFreshness, Base64urlForms) {
  const std::uint64_t now = kNow;
  // A payload whose encoding needs padding, given padded and unpadded.
  const std::string payload = R"({"exp":1})";  // 9 bytes: no padding needed; make it 10
  const std::string payload10 = R"({"exp":1} )";
  ASSERT_EQ(payload10.size() % 3, 1u);
  TokenSet set{.expires_in = 1000, .obtained_at_epoch_seconds = now};
  for (bool padded : {false, true}) {
    set.access_token = jwt_with_payload(payload10, padded);
    EXPECT_FALSE(deviceauth::token_is_fresh(set, kNowTime)) << "padded=" << padded;  // exp 1 decides
  }
  set.access_token = jwt_with_payload(payload);
  EXPECT_FALSE(deviceauth::token_is_fresh(set, kNowTime));

  // Forms that must not decode fall back to the (fresh) fields.
  std::string unpadded = base64url(payload10);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"plus and slash", std::string(unpadded).replace(0, 1, "+")},
      {"padding where none is needed", base64url(payload) + "=="},
      {"too little padding", unpadded + "="},
      {"too much padding", unpadded + "==="},
      {"padding in the middle", unpadded.substr(0, 2) + "=" + unpadded.substr(2)},
      {"non-zero leftover bits", unpadded.substr(0, unpadded.size() - 1) + "R"},
  };
  for (const auto& [what, piece] : bad) {
    set.access_token = "h." + piece + ".s";
    EXPECT_TRUE(deviceauth::token_is_fresh(set, kNowTime)) << what;
  }
}

TEST(DeviceAuthFreshness, ClockBeforeEpochAndSignInNeed) {
  TokenSet set{.access_token = "opaque", .expires_in = 61, .obtained_at_epoch_seconds = 0};
  const runtime::SystemTime before_epoch{std::chrono::seconds(-5)};
  EXPECT_TRUE(deviceauth::token_is_fresh(set, before_epoch));  // 61 > 60
  set.expires_in = 60;
  EXPECT_FALSE(deviceauth::token_is_fresh(set, before_epoch));

  TokenSet stale{.access_token = "opaque", .expires_in = 1, .obtained_at_epoch_seconds = 1};
  EXPECT_TRUE(deviceauth::requires_sign_in(stale, kNowTime));
  stale.refresh_token = " \t\u00a0";
  EXPECT_TRUE(deviceauth::requires_sign_in(stale, kNowTime));
  stale.refresh_token = "rt";
  EXPECT_FALSE(deviceauth::requires_sign_in(stale, kNowTime));
}

// ---- The session file --------------------------------------------------------------------------

class DeviceAuthFiles : public ::testing::Test {
protected:
  test_support::TempFolder tmp{"vesk-deviceauth"};
  fs::path dir = tmp.path();
  fs::path path = dir / "auth.json";
  void write(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(DeviceAuthFiles, WritesTheIndentedFormPrivately) {
  fs::path nested = dir / "a" / "b" / "auth.json";
  TokenSet set{.access_token = "at\"1",
               .refresh_token = std::nullopt,
               .token_type = "Bearer",
               .expires_in = 3600,
               .obtained_at_epoch_seconds = std::nullopt};
  // 0600 whatever the umask: a creation mode alone would give 0400 under 0277.
  const mode_t umask_before = ::umask(0277);
  const auto saved = deviceauth::save(nested, set);
  ::umask(umask_before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(nested),
            "{\n"
            "  \"access_token\": \"at\\\"1\",\n"
            "  \"refresh_token\": null,\n"
            "  \"token_type\": \"Bearer\",\n"
            "  \"expires_in\": 3600,\n"
            "  \"obtained_at_epoch_seconds\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(deviceauth::load(nested), set);
  // Only the target remains: the temporary file was renamed.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(nested.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre("auth.json"));
}

TEST_F(DeviceAuthFiles, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<TokenSet> expected;
  };
  const std::vector<Case> cases = {
      {"null refresh token is absent", R"({"access_token":"a","refresh_token":null})", TokenSet{.access_token = "a"}},
      {"extra key", R"({"access_token":"a","other":[1,{"x":2}]})", TokenSet{.access_token = "a"}},
      {"empty text is a value", R"({"access_token":"","token_type":""})",
       TokenSet{.access_token = "", .token_type = ""}},
      {"negative expires_in", R"({"access_token":"a","expires_in":-1})", std::nullopt},
      {"fractional expires_in", R"({"access_token":"a","expires_in":1.5})", std::nullopt},
      {"string where a number belongs", R"({"access_token":"a","expires_in":"5"})", std::nullopt},
      {"integer beyond 64 bits", R"({"access_token":"a","expires_in":18446744073709551616})", std::nullopt},
      {"duplicate key", R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {"no access token", R"({"refresh_token":"r"})", std::nullopt},
      {"null access token", R"({"access_token":null})", std::nullopt},
      {"trailing text", R"({"access_token":"a"} x)", std::nullopt},
      {"trailing white space", "{\"access_token\":\"a\"} \n", TokenSet{.access_token = "a"}},
      {"wrong case key", R"({"Access_token":"a"})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(deviceauth::load(path), c.expected) << c.what;
  }
  fs::remove(path);
  EXPECT_EQ(deviceauth::load(path), std::nullopt);
  deviceauth::clear(path);                         // a missing file is no error
  EXPECT_EQ(deviceauth::load(dir), std::nullopt);  // a folder is unreadable
}

TEST_F(DeviceAuthFiles, SaveFailureLeavesTheOldFileAndNoTemporary) {
  write(R"({"access_token":"old"})");
  // The parent "folder" is a file: the folder creation fails.
  std::ofstream(dir / "plain") << "x";
  auto failed = deviceauth::save(dir / "plain" / "auth.json", TokenSet{.access_token = "new"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("auth_")));
  EXPECT_EQ(deviceauth::load(path)->access_token, "old");
}

// A writer killed between creating its temporary file and the rename left the whole token set
// beside the session file: loading, saving and signing out remove it.
TEST_F(DeviceAuthFiles, TemporaryFilesOfKilledWritersAreRemoved) {
  auto killed_writer = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto temp = dir / ("auth.tmp-" + std::to_string(::getpid()) + "-12345");
      std::ofstream(temp) << R"({"access_token":"at","refresh_token":"rt-secret"})";
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(files().size(), 2u);
  };
  write(R"({"access_token":"old"})");
  for (int step = 0; step < 3; ++step) {
    killed_writer();
    if (step == 0) {
      EXPECT_EQ(deviceauth::load(path)->access_token, "old");
    }
    if (step == 1) {
      EXPECT_TRUE(deviceauth::save(path, TokenSet{.access_token = "new"}));
    }
    if (step == 2) {
      EXPECT_TRUE(deviceauth::sign_out(path));
    }
    EXPECT_EQ(files(), (step < 2 ? std::vector<std::string>{"auth.json"} : std::vector<std::string>{})) << step;
  }
}

// ---- Commands on the file --------------------------------------------------------------------

TEST_F(DeviceAuthFiles, AuthStatusAndSignOutPerFileState) {
  const auto stale_time = std::to_string(kNow - 1000);
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    bool signed_in;
    bool file_stays;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, false},
      {"unreadable", "{broken", false, true},
      {"fresh", R"({"access_token":"a"})", true, true},
      {"stale with refresh token",
       R"({"access_token":"a","refresh_token":"r","expires_in":10,"obtained_at_epoch_seconds":)" + stale_time + "}",
       true, true},
      {"stale without refresh token",
       R"({"access_token":"a","expires_in":10,"obtained_at_epoch_seconds":)" + stale_time + "}", false, false},
      {"stale with blank refresh token",
       R"({"access_token":"a","refresh_token":"   ","expires_in":10,"obtained_at_epoch_seconds":)" + stale_time + "}",
       false, false},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.text) write(*c.text);
    EXPECT_EQ(deviceauth::auth_status(path, kNowTime).signed_in, c.signed_in) << c.what;
    EXPECT_EQ(fs::exists(path), c.file_stays) << c.what;
    if (c.text && c.file_stays) {
      EXPECT_EQ(read_file(path), *c.text) << c.what;
    }
    // sign_out always deletes and replies null.
    EXPECT_TRUE(deviceauth::sign_out(path)) << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
  }

  const runtime::Result<fs::path> no_path = runtime::fail("unknown path");
  EXPECT_FALSE(deviceauth::auth_status(no_path, kNowTime).signed_in);
  auto out = deviceauth::sign_out(no_path);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unknown path");

  std::string json;
  runtime::json::Writer w(json);
  w.write(deviceauth::AuthStatus{true});
  EXPECT_EQ(json, R"({"signed_in":true})");
}

// ---- Against the fake account service ----------------------------------------------------------

class DeviceAuthService : public DeviceAuthFiles {
protected:
  HttpsFake fake{pki().loopback};
  runtime::Runtime rt{3};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(kNowTime);
  deviceauth::AccountService service{.base_url = fake.origin(),
                                     .domain = "account.test",
                                     .http = {.trust_anchors_pem = pki().ca.cert_pem()},
                                     .clock = clock};

  template <class T>
  T run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  template <class T>
  std::future<T> spawn(runtime::Task<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  }
  std::string stale_session(std::string_view refresh_token = "rt-old") {
    return fmt::format(
        R"({{"access_token":"at-old","refresh_token":"{}","token_type":"Bearer","expires_in":100,"obtained_at_epoch_seconds":{}}})",
        refresh_token, kNow - 1000);
  }
};

TEST_F(DeviceAuthService, LoadFreshWithoutRenewal) {
  auto missing = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "auth_required: sign in with account.test first");
  EXPECT_TRUE(missing.error().is(runtime::ErrorKind::auth_required));
  write("not json");
  auto unreadable = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "auth_required: sign in with account.test first");
  EXPECT_EQ(read_file(path), "not json");

  const std::string fresh = R"({"access_token":"at","expires_in":3600,"obtained_at_epoch_seconds":)" +
                            std::to_string(kNow) + "}";
  write(fresh);
  auto got = run(deviceauth::load_fresh(path, service));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, "at");
  EXPECT_EQ(read_file(path), fresh);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(DeviceAuthService, RenewalSendsTheGrantAndSavesTheMergedSet) {
  write(stale_session(" rt old "));
  fake.push("POST", "/oauth/token", {.status = 500, .body = R"({"access_token":"at-new","expires_in":900})"});
  clock->advance(7s);
  auto got = run(deviceauth::load_fresh(path, service));
  ASSERT_TRUE(got) << got.error().message();
  const TokenSet expected{.access_token = "at-new",
                          .refresh_token = " rt old ",
                          .token_type = "Bearer",
                          .expires_in = 900,
                          .obtained_at_epoch_seconds = kNow + 7};
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(deviceauth::load(path), expected);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"client_id":"zivodov-node","grant_type":"refresh_token","refresh_token":" rt old "})");

  // A renewed set is returned without a second freshness test, even with an expired "exp".
  write(stale_session());
  const std::string expired_jwt = jwt_with_payload(R"({"exp":5})");
  fake.push("POST", "/oauth/token", {.body = R"({"access_token":")" + expired_jwt + R"(","refresh_token":"rt-2"})"});
  auto second = run(deviceauth::load_fresh(path, service));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->access_token, expired_jwt);
  EXPECT_EQ(second->refresh_token, "rt-2");
  EXPECT_EQ(second->expires_in, 100u);
}

TEST_F(DeviceAuthService, RenewalWriteFailureKeepsTheOldFile) {
  const std::string old = stale_session();
  write(old);
  // Writing fails once the renewal has been answered: files may no longer grow.
  fake.on("POST", "/oauth/token", [](const auto&) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{0, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return ScriptedResponse{.body = R"({"access_token":"at-new"})"};
  });
  auto got = run(deviceauth::load_fresh(path, service));
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_EQ(read_file(path), old);
  EXPECT_THAT(files(), ::testing::ElementsAre("auth.json"));
}

struct FailureRow {
  const char* what;
  std::string refresh_token;              // in the saved file
  std::optional<ScriptedResponse> reply;  // none: no request expected
  std::string error;                      // exact text
  bool deleted;
};

TEST_F(DeviceAuthService, RefreshFailureTable) {
  const std::string expired = "auth_required: saved session expired; sign in with account.test again";
  const std::string html502 = "<html><body>unauthorized: invalid_grant (401 at the upstream)</body></html>";
  const std::vector<FailureRow> rows = {
      {"blank refresh token", "   ", std::nullopt, expired, true},
      {"400 invalid_grant", "rt-old",
       ScriptedResponse{.status = 400, .body = R"({"error":"invalid_grant","error_description":"expired"})"}, expired,
       true},
      {"401 JSON without error code", "rt-old", ScriptedResponse{.status = 401, .body = "{}"}, expired, true},
      {"HTML 403", "rt-old",
       ScriptedResponse{.status = 403, .body = "<html>Forbidden</html>", .content_type = "text/html"}, expired, true},
      {"unauthorized_client with 200", "rt-old", ScriptedResponse{.body = R"({"error":"unauthorized_client"})"},
       expired, true},
      {"empty object with 200", "rt-old", ScriptedResponse{.body = "{}"},
       "auth_refresh_failed: refresh failed (200 OK): missing_access_token ", false},
      {"other OAuth error with 500", "rt-old",
       ScriptedResponse{.status = 500, .body = R"({"error":"server_error","error_description":"try later"})"},
       "auth_refresh_failed: refresh failed (500 Internal Server Error): server_error try later", false},
      {"proxy page with marker words, 502", "rt-old",
       ScriptedResponse{.status = 502, .body = html502, .content_type = "text/html"},
       "auth_refresh_failed: unexpected refresh response (502 Bad Gateway): syntax error while parsing value - invalid literal; last read: '<' at line 1 "
       "column 1: " +
           html502,
       false},
      {"wrong type in the reply", "rt-old", ScriptedResponse{.status = 200, .body = R"({"access_token":5})"},
       "auth_refresh_failed: unexpected refresh response (200 OK): invalid type: integer `5`, expected a string at "
       "line 1 column 17: {\"access_token\":5}",
       false},
  };
  for (const auto& row : rows) {
    const std::string saved = stale_session(row.refresh_token);
    write(saved);
    const auto before = fake.request_count();
    if (row.reply) fake.push("POST", "/oauth/token", *row.reply);
    auto got = run(deviceauth::load_fresh(path, service));
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().message(), row.error) << row.what;
    // Callers branch on the kind; the text keeps its prefix.
    EXPECT_EQ(got.error().kind(), row.error.starts_with("auth_required:") ? runtime::ErrorKind::auth_required
                                                                          : runtime::ErrorKind::auth_refresh_failed)
        << row.what;
    EXPECT_EQ(fake.request_count() - before, row.reply ? 1u : 0u) << row.what;
    if (row.deleted) EXPECT_FALSE(fs::exists(path)) << row.what;
    else EXPECT_EQ(read_file(path), saved) << row.what;
  }
}

TEST_F(DeviceAuthService, TransportFailuresLeaveTheSession) {
  // A stalled service is given up after the stall time-out.
  service.http.stall_timeout = 1s;
  const std::string saved = stale_session();
  write(saved);
  fake.push("POST", "/oauth/token", {.stall = true});
  auto stalled = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().message(), ::testing::StartsWith("auth_refresh_failed: error sending request for url ("));
  EXPECT_EQ(read_file(path), saved);

  fake.push("POST", "/oauth/token", {.drop = true});
  auto dropped = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().message(), ::testing::StartsWith("auth_refresh_failed: error sending request for url ("));
  EXPECT_EQ(read_file(path), saved);

  // A certificate of another CA, or for another host, is refused the same way.
  for (const auto* cert : {&pki().other_ca_loopback, &pki().wrong_host}) {
    HttpsFake untrusted(*cert);
    untrusted.push("POST", "/oauth/token", {.body = R"({"access_token":"stolen"})"});
    deviceauth::AccountService other = service;
    other.base_url = untrusted.origin();
    auto refused = run(deviceauth::load_fresh(path, other));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith("auth_refresh_failed: error sending request"));
    EXPECT_EQ(untrusted.request_count(), 0u);
    EXPECT_EQ(read_file(path), saved);
  }
}

TEST_F(DeviceAuthService, RejectedTokenWithARotatedFile) {
  // While the request is under way another process saves a new session.
  for (bool rotated_is_fresh : {true, false}) {
    write(stale_session());
    const std::string rotated = rotated_is_fresh
                                    ? R"({"access_token":"at-other","refresh_token":"rt-other"})"
                                    : R"({"access_token":"at-other","expires_in":1,"obtained_at_epoch_seconds":1})";
    fake.on("POST", "/oauth/token", [this, rotated](const auto&) {
      std::ofstream(path, std::ios::binary) << rotated;
      return ScriptedResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
    });
    auto got = run(deviceauth::load_fresh(path, service));
    if (rotated_is_fresh) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->access_token, "at-other");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "auth_refresh_failed: saved session was rotated by another process; retry");
    }
    EXPECT_EQ(read_file(path), rotated);
  }
}

TEST_F(DeviceAuthService, ConcurrentRenewalsSendOneRefreshToken) {
  write(stale_session());
  // The service rotates refresh tokens: the old one works once.
  std::atomic<int> used{0};
  fake.on("POST", "/oauth/token", [&used](const test_support::RecordedRequest& r) {
    if (r.body.find("\"rt-old\"") != std::string::npos && used++ == 0)
      return ScriptedResponse{.body = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})",
                              .delay = 100ms};
    return ScriptedResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
  });
  std::vector<std::future<runtime::Result<TokenSet>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(spawn(deviceauth::load_fresh(path, service)));
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_token, "at-new");
  }
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(deviceauth::load(path)->refresh_token, "rt-new");
}

TEST_F(DeviceAuthService, ErrorTextsCarryNoTokens) {
  write(stale_session("rt-secret-value"));
  const std::string body = std::string("<html>echo: refresh_token=rt-secret-value&x=1 ") +
                           R"({"access_token": "at-leak", "id_token":"id-leak"} )" + std::string(2000, 'z') + "</html>";
  fake.push("POST", "/oauth/token", {.status = 502, .body = body, .content_type = "text/html"});
  auto got = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  for (const char* secret : {"rt-secret-value", "at-leak", "id-leak"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_THAT(text, HasSubstr("[redacted]"));
  EXPECT_LT(text.size(), 500u);
  EXPECT_THAT(text, ::testing::EndsWith("..."));
}

// An OAuth error reply that echoes the tokens of the request and of the saved session.
TEST_F(DeviceAuthService, OAuthErrorRepliesEchoingTheTokensAreRedacted) {
  write(stale_session("rt-secret-value"));
  fake.push("POST", "/oauth/token",
            {.status = 500,
             .body = R"({"error":"server_error at-old","error_description":"bad grant rt-secret-value for at-old"})"});
  auto got = run(deviceauth::load_fresh(path, service));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "auth_refresh_failed: refresh failed (500 Internal Server Error): server_error [redacted] "
            "bad grant [redacted] for [redacted]");
}

// ---- Device sign-in ----------------------------------------------------------------------------

TEST_F(DeviceAuthService, StartRequestAndReply) {
  fake.push("POST", "/oauth/device_authorization",
            {.body = R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://x/device"})"});
  auto got = run(deviceauth::device_auth_start(service));
  ASSERT_TRUE(got) << got.error().message();
  std::string json;
  runtime::json::Writer w(json);
  w.write(*got);
  EXPECT_EQ(json, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://x/device",)"
                  R"("verification_uri_complete":null,"interval":5,"expires_in":600})");
  auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.body, R"({"client_id":"zivodov-node","scope":"openid profile email offline_access"})");
  EXPECT_EQ(rec.header("content-type"), "application/json");

  fake.push("POST", "/oauth/device_authorization",
            {.body = R"({"device_code":"dc","user_code":"u","verification_uri":"v","verification_uri_complete":"vc",)"
                     R"("interval":0,"expires_in":30,"extra":1})"});
  auto full = run(deviceauth::start(service));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (deviceauth::DeviceAuthStart{"dc", "u", "v", "vc", 0, 30}));
}

TEST_F(DeviceAuthService, StartFailures) {
  struct Case {
    ScriptedResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.status = 400, .body = R"({"error":"invalid_client"})"},
       R"(device_authorization failed (400 Bad Request): {"error":"invalid_client"})"},
      {{.status = 503, .body = R"({"error":"x","device_code":"leaked-code"})"},
       R"(device_authorization failed (503 Service Unavailable): {"error":"x","device_code":"[redacted]"})"},
      {{.body = R"({"device_code":"dc","user_code":"u","verification_uri":"v","interval":null})"},
       R"(unexpected device_authorization response: invalid type: null, expected u64 at line 1 column 74: )"
       R"({"device_code":"[redacted]","user_code":"u","verification_uri":"v","interval":null})"},
      {{.body = R"({"device_code":"dc","user_code":"u"})"},
       R"(unexpected device_authorization response: missing field `verification_uri` at line 1 column 36: )"
       R"({"device_code":"[redacted]","user_code":"u"})"},
  };
  for (const auto& c : cases) {
    fake.push("POST", "/oauth/device_authorization", c.reply);
    auto got = run(deviceauth::start(service));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

class DeviceAuthPoll : public DeviceAuthService {
protected:
  runtime::Result<fs::path> token_path() { return path; }

  std::future<runtime::Result<void>> start_poll(std::uint64_t interval, std::uint64_t expires_in,
                                                std::string code = "dev-code") {
    return spawn(deviceauth::device_auth_poll(
        std::move(code), interval, expires_in, [this] { return token_path(); }, service));
  }
  // Waits until the poll sleeps, then moves the clock on.
  void step(runtime::Duration d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  // The poll sleeps now, and `d` more must pass before its next request.
  void expect_next_request_after(runtime::Duration d) {
    const auto before = fake.request_count();
    step(d - 1ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(fake.request_count(), before);
    clock->advance(1ms);
    ASSERT_TRUE(fake.wait_for_requests(before + 1, 10s));
  }
  void pending() { fake.push("POST", "/oauth/token", {.status = 400, .body = R"({"error":"authorization_pending"})"}); }
};

TEST_F(DeviceAuthPoll, PendingThenTokenSavesTheSession) {
  write(R"({"access_token":"previous"})");
  pending();
  fake.push("POST", "/oauth/token",
            {.body = R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"error":"ignored"})"});
  auto done = start_poll(3, 600);
  expect_next_request_after(3s);
  expect_next_request_after(3s);
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(deviceauth::load(path), (TokenSet{.access_token = "at",
                                              .refresh_token = std::nullopt,
                                              .token_type = "Bearer",
                                              .expires_in = 3600,
                                              .obtained_at_epoch_seconds = kNow + 6}));
  EXPECT_THAT(read_file(path), HasSubstr("\"refresh_token\": null"));
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.path, "/oauth/token");
    EXPECT_EQ(
        r.body,
        R"({"client_id":"zivodov-node","device_code":"dev-code","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  }
}

TEST_F(DeviceAuthPoll, SlowDownLengthensEveryLaterWait) {
  fake.push("POST", "/oauth/token", {.status = 400, .body = R"({"error":"slow_down"})"});
  fake.push("POST", "/oauth/token", {.status = 400, .body = R"({"error":"slow_down"})"});
  pending();
  fake.push("POST", "/oauth/token", {.body = R"({"access_token":"at","refresh_token":"rt"})"});
  auto done = start_poll(5, 600);
  expect_next_request_after(5s);
  expect_next_request_after(10s);
  expect_next_request_after(15s);
  expect_next_request_after(15s);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(deviceauth::load(path)->refresh_token, "rt");
}

TEST_F(DeviceAuthPoll, ZeroIntervalAndZeroLifetime) {
  pending();
  pending();
  auto done = start_poll(0, 0);
  // interval 0 waits 1 s; expiresIn 0 gives a deadline 1 s ahead: one request, then expiry.
  expect_next_request_after(1s);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device code expired before it was approved");
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DeviceAuthPoll, DeadlineEndsAPendingPoll) {
  for (int i = 0; i < 3; ++i) pending();
  auto done = start_poll(10, 25);
  expect_next_request_after(10s);
  expect_next_request_after(10s);
  expect_next_request_after(10s);  // leaves after the deadline passed during the wait
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device code expired before it was approved");
}

TEST_F(DeviceAuthPoll, FinalFailures) {
  write(R"({"access_token":"keep"})");
  struct Case {
    ScriptedResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.status = 400, .body = R"({"error":"access_denied"})"}, "device authorization failed: access_denied "},
      {{.status = 400, .body = R"({"error":"expired_token","error_description":"too late"})"},
       "device authorization failed: expired_token too late"},
      {{.body = R"({"token_type":"Bearer"})"}, "token endpoint returned 200 OK with neither a token nor an error"},
      {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "unexpected token response: error decoding response body"},
      {{.body = R"({"access_token":"a","expires_in":-3})"}, "unexpected token response: error decoding response body"},
      {{.body = R"({"access_token":"a")"}, "unexpected token response: error decoding response body"},
  };
  for (const auto& c : cases) {
    fake.push("POST", "/oauth/token", c.reply);
    auto done = start_poll(1, 600);
    step(1s);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(read_file(path), R"({"access_token":"keep"})");
  }

  // No session path: the tokens are dropped with the path's error.
  fake.push("POST", "/oauth/token", {.body = R"({"access_token":"a"})"});
  auto done = spawn(deviceauth::poll(
      "dc", 1, 600, [] { return runtime::Result<fs::path>(runtime::fail("unknown path")); }, service));
  step(1s);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unknown path");
}

}  // namespace
