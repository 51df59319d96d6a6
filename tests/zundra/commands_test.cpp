// The six pairing commands through the page's command dispatcher, against the fake service.
#include <gtest/gtest.h>

#include <future>

#include "node/node_commands.hpp"
#include "zundra/zundra_fixture.hpp"

namespace {

class Commands : public zundra_test::ZundraFixture {
protected:
  node::CommandReply call(std::string_view name, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<node::CommandReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(node::dispatch_command_value(app_, name, args,
                                             [promise](node::CommandReply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  }
};

TEST_F(Commands, PairListPauseUnpairThroughTheDispatcher) {
  fake_.set_projects({{"projects", {{{"id", "p1"}, {"role", "owner"}, {"title", "One"}}}}});
  fake_.add_activity({{"schema", "x"}, {"id", "a1"}});
  EXPECT_EQ(call("zundra_projects", {{"baseUrl", origin()}}),
            node::CommandReply::value(R"({"projects":[{"id":"p1","role":"owner","title":"One"}]})"));
  EXPECT_EQ(call("refresh_zundra_activity", {{"baseUrl", origin()}}),
            node::CommandReply::value(R"({"activities":[{"id":"a1","schema":"x","updated_at":1}],"cursor":1})"));

  fake_.set_next_pairing("pair-1", "secret-1");
  auto paired = call("pair_zundra_project",
                     {{"baseUrl", origin() + "/"},
                      {"projectId", "p1"},
                      {"projectTitle", "One"},
                      {"deviceName", "Desk"},
                      {"capabilities", {{"installed_models", nlohmann::json::array()}, {"models", {"m"}}}}});
  EXPECT_EQ(paired, node::CommandReply::value(
                        R"({"id":"pair-1","projectId":"p1","projectTitle":"One","status":"enabled","baseUrl":")" +
                        origin() + R"("})"));
  auto listed = call("zundra_pairings", {{"baseUrl", origin()}});
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(nlohmann::json::parse(listed.json)["local"][0]["id"], "pair-1");

  auto paused = call("set_zundra_pairing_status", {{"pairingId", "pair-1"}, {"status", "paused"}});
  EXPECT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(nlohmann::json::parse(paused.json)["status"], "paused");
  EXPECT_EQ(call("set_zundra_pairing_status", {{"pairingId", "pair-1"}, {"status", "on"}}),
            node::CommandReply::error("Pairing status must be enabled or paused"));
  EXPECT_EQ(call("unpair_zundra_project", {{"pairingId", "pair-1"}}), node::CommandReply::value("null"));
  EXPECT_EQ(call("unpair_zundra_project", {{"pairingId", "pair-1"}}),
            node::CommandReply::error("Zundra pairing is not configured on this Node"));
  // No reply ever carried the credential.
  for (const auto& r : fake_.https.requests()) EXPECT_EQ(r.body.find("secret-1"), std::string::npos);
}

TEST_F(Commands, ErrorsArriveAsTexts) {
  EXPECT_EQ(call("zundra_projects", {{"baseUrl", "https://z.example/api"}}),
            node::CommandReply::error("Zundra URL must be an origin without a path, query, or fragment"));
  fake_.https.push("GET", "/api/node/activity", {.status = 500, .body = R"({"error":"db down"})"});
  EXPECT_EQ(call("refresh_zundra_activity", {{"baseUrl", origin()}}),
            node::CommandReply::error("Zundra request failed (500 Internal Server Error): db down"));
}

}  // namespace
