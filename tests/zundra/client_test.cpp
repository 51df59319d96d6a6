#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "zundra/zundra_fixture.hpp"

namespace {

using test_support::ScriptedResponse;

class Client : public zundra_test::ZundraFixture {};

TEST_F(Client, ProjectsAndActivityCarryTheBearerTokenAndTheCursor) {
  const nlohmann::json listed = {{"projects", {{{"id", "p1"}, {"title", "One"}, {"role", "owner"}}}}};
  fake_.set_projects(listed);
  fake_.add_activity({{"id", "a1"}});
  fake_.add_activity({{"id", "a2"}});

  auto projects = run(zundra::list_projects(app_, origin() + "/"));
  ASSERT_TRUE(projects) << projects.error().message();
  EXPECT_EQ(*projects, listed);

  auto all = run(zundra::fetch_activity(app_, origin(), std::nullopt));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ((*all)["activities"].size(), 2u);
  auto since = run(zundra::fetch_activity(app_, origin(), 1));
  ASSERT_TRUE(since);
  ASSERT_EQ((*since)["activities"].size(), 1u);
  EXPECT_EQ((*since)["activities"][0]["id"], "a2");
  auto zero = run(zundra::fetch_activity(app_, origin(), 0));
  ASSERT_TRUE(zero);

  auto requests = fake_.https.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/api/node/activity?limit=50");
  EXPECT_EQ(requests[2].target, "/api/node/activity?updated_since=1&limit=50");
  EXPECT_EQ(requests[3].target, "/api/node/activity?updated_since=0&limit=50");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("authorization"), "Bearer token-1");
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_FALSE(r.header("user-agent"));
  }
}

TEST_F(Client, FailuresBecomeTheirTexts) {
  fake_.https.push("GET", "/api/node/projects", {.status = 404, .body = R"({"error":"gone away"})"});
  fake_.https.push("GET", "/api/node/projects", {.status = 500, .body = "", .content_type = ""});
  fake_.https.push("GET", "/api/node/projects", {.status = 301});  // no target
  fake_.https.push("GET", "/api/node/projects", {.status = 200, .body = "not json"});
  fake_.https.push("GET", "/api/node/projects", {.status = 520, .body = "origin error"});
  fake_.https.push("GET", "/api/node/projects", {.status = 599, .body = R"({"error":"x"})"});
  // The head arrived, the body broke off.
  fake_.https.push("GET", "/api/node/projects", {.status = 200, .body = "{", .declared_length = 100});
  fake_.https.push("GET", "/api/node/projects", {.status = 299, .body = "[1] "});
  const std::string texts[] = {"Zundra request failed (404 Not Found): gone away",
                               "Zundra request failed (500 Internal Server Error): ",
                               "Zundra request failed (301 Moved Permanently): ",
                               "error decoding response body",
                               "Zundra request failed (520 <unknown status code>): origin error",
                               "Zundra request failed (599 <unknown status code>): x",
                               "error decoding response body"};
  for (const auto& text : texts) {
    auto r = run(zundra::list_projects(app_, origin()));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  }
  auto ok = run(zundra::list_projects(app_, origin()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, nlohmann::json::array({1}));

  auto bad_url = run(zundra::list_projects(app_, "http://z.example"));
  EXPECT_EQ(bad_url.error().message(), "Zundra URL must use HTTPS (HTTP is allowed only for localhost)");

  fake_.set_token("another");
  auto refused = run(zundra::list_projects(app_, origin()));
  EXPECT_EQ(refused.error().message(), "Zundra request failed (401 Unauthorized): missing or wrong bearer token");
}

TEST_F(Client, NotSignedInAsksNothingOfTheService) {
  std::filesystem::remove(dir_ / "config" / "auth.json");
  auto r = run(zundra::list_projects(app_, origin()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("auth_required:", 0), 0u) << r.error().message();
  EXPECT_EQ(fake_.https.request_count(), 0u);
}

TEST_F(Client, TransportFailureNamesTheFullUrl) {
  auto r = run(zundra::fetch_activity(app_, "https://127.0.0.1:1", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "error sending request for url (https://127.0.0.1:1/api/node/activity?updated_since=5&limit=50)");
  // The transport's own account stays beneath it.
  ASSERT_FALSE(r.error().causes().empty());
  EXPECT_NE(r.error().causes()[0], r.error().message());
}

TEST_F(Client, TheUpperCaseHttpProxyIsUsed) {
  test_support::HttpsFake proxy{test_support::HttpsFake::PlainTag{}};
  test_support::ScopedEnv env;
  env.unset("http_proxy");
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  env.set("HTTP_PROXY", proxy.origin());
  auto r = run(zundra::list_projects(app_, "http://127.0.0.1:1"));
  ASSERT_EQ(proxy.request_count(), 1u) << (r ? std::string() : r.error().message());
  EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:1/api/node/projects");
}

TEST_F(Client, RedirectsAreFollowedAndTheTokenStaysWithItsPeer) {
  // Same origin: followed, the token still sent.
  fake_.https.push("GET", "/api/node/projects", {.status = 307, .headers = {{"Location", "/api/node/projects-v2"}}});
  fake_.https.push("GET", "/api/node/projects-v2", {.status = 200, .body = R"({"projects":[]})"});
  auto followed = run(zundra::list_projects(app_, origin()));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(fake_.https.requests().back().header("authorization"), "Bearer token-1");

  // Another host or port: followed without the token.
  test_support::HttpsFake other(zundra_test::pki().loopback);
  other.push("GET", "/elsewhere", {.status = 200, .body = R"({"projects":[1]})"});
  other.push("GET", "/elsewhere", {.status = 200, .body = R"({"projects":[2]})"});
  for (const auto& target : {other.origin() + "/elsewhere", fake_.https.localhost_origin() + "/elsewhere"}) {
    if (target.find("localhost") != std::string::npos)
      fake_.https.push("GET", "/elsewhere", {.status = 200, .body = R"({"projects":[3]})"});
    fake_.https.push("GET", "/api/node/projects", {.status = 302, .headers = {{"Location", target}}});
    auto moved = run(zundra::list_projects(app_, origin()));
    ASSERT_TRUE(moved) << target << ": " << moved.error().message();
  }
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization"));
  EXPECT_FALSE(fake_.https.requests().back().header("authorization"));
  EXPECT_EQ(fake_.https.requests().back().path, "/elsewhere");

  // From https to http: refused, nothing sent there.
  test_support::HttpsFake plain{test_support::HttpsFake::PlainTag{}};
  fake_.https.push("GET", "/api/node/projects", {.status = 302, .headers = {{"Location", plain.origin() + "/x"}}});
  auto refused = run(zundra::list_projects(app_, origin()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error following redirect for url (" + origin() + "/api/node/projects)");
  EXPECT_EQ(plain.request_count(), 0u);

  // A loop ends after ten hops.
  fake_.https.on("GET", "/loop", [](const test_support::RecordedRequest&) {
    return ScriptedResponse{.status = 308, .headers = {{"Location", "/loop"}}};
  });
  auto looped = run(zundra::node_request(app_, origin(), "GET", "/loop", std::nullopt));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "error following redirect for url (" + origin() + "/loop)");
  std::size_t hops = 0;
  for (const auto& r : fake_.https.requests()) hops += r.path == "/loop";
  EXPECT_EQ(hops, 11u);
}

}  // namespace
