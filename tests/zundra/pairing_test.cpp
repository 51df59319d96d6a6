/*
 * Drives the pairing calls against a loopback service and checks both sides of each outcome: the
 * answer or error text the caller gets, and what the credential file and the service hold
 * afterwards. The tests share a fixture helper that pairs a project, and another that reads the
 * credential file back from disk. Status changes and unpairing need a saved pairing, so their
 * tests pair first. Scripted service answers stand in where a failure or an unusual path is
 * wanted.
 */
#include <gtest/gtest.h>

#include <future>

#include "config/config.hpp"
#include "zundra/zundra_fixture.hpp"

namespace {

using zundra_test::read_file;
using zundra_test::write_file;

// Adds two shortcuts to the shared fixture: one makes a pairing through the service, the other
// reads back what it left on disk.
class Pairing : public zundra_test::ZundraFixture {
protected:
  // Blocks until the pairing call has finished and hands back its Result unchecked, so failure
  // tests can use it too. The capabilities are fixed to one model "m", which is unrelated to the
  // installed models saved in the credential file.
  runtime::Result<zundra::LocalPairingView> pair(std::string project, std::string title, std::string device = "Desk") {
    return run(zundra::pair_project(app_, origin(), std::move(project), std::move(title), std::move(device),
                                    {{"models", {"m"}}}));
  }
  // Dereferences the parse result without a check, so call it when a valid credential file is
  // known to exist, such as after a successful pairing.
  zundra::ExecutorCredentials stored() { return *zundra::parse_credentials_file(read_file(credentials_file())); }
};

// Order is by raw bytes, not by alphabet: "Zeta" comes before "same" because 'Z' (0x5A) is below
// 's' (0x73), and a prefix such as "Alph" comes before "Alpha". A replaced entry is found by
// project id, so "beta" leaves the list although its title and pairing id differ from those of its
// successor.
TEST(ReplacePairing, ReplacesTheProjectAndSortsByTitleBytes) {
  using P = zundra::LocalPairing;
  std::vector<P> list = {{"1", "a", "beta", "", "", ""},
                         {"2", "b", "Zeta", "", "", ""},
                         {"3", "c", "Alpha", "", "", ""},
                         {"4", "d", "Alphabet", "", "", ""},
                         {"5", "e", "same", "", "", ""}};
  zundra::replace_pairing(list, {"6", "a", "Alph", "", "", ""});  // replaces 1
  zundra::replace_pairing(list, {"7", "x", "same", "", "", ""});  // behind the older "same"
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "3", "4", "2", "5", "7"}));
}

TEST_F(Pairing, PairStoresTheCredentialAndAnswersTheViewWithoutIt) {
  // The models are listed out of order on purpose, since the saved list is expected sorted.
  write_file(dir_ / "config" / "node-config.json", R"({"installedModels": ["m2", "m1"]})");
  fake_.set_next_pairing("pair-1", "very-secret");
  // The padding shows where trimming applies: the title is trimmed in the view and in the file,
  // while the device name goes to the service as given and is trimmed in the file.
  auto view = pair("proj-1", "  My Project \n", " Desk  ");
  ASSERT_TRUE(view) << view.error().message();
  // Comparing the whole text also pins the field order and would expose a credential added to the
  // view.
  EXPECT_EQ(runtime::json::compact_text(*view),
            R"({"id":"pair-1","projectId":"proj-1","projectTitle":"My Project","status":"enabled","baseUrl":")" +
                origin() + R"("})");

  auto request = fake_.https.requests().back();
  EXPECT_EQ(
      request.body,
      R"({"capabilities":{"models":["m"]},"device_id":"device-7","device_name":" Desk  ","project_id":"proj-1"})");

  auto file = stored();
  EXPECT_EQ(file.base_url, origin());
  EXPECT_EQ(file.device_id, "device-7");
  EXPECT_EQ(file.device_name, "Desk");
  EXPECT_EQ(file.installed_models, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(file.pairings.size(), 1u);
  // The secret is kept here, in the local entry, along with the origin that later status and
  // delete calls go to.
  EXPECT_EQ(file.pairings[0],
            (zundra::LocalPairing{"pair-1", "proj-1", "My Project", "very-secret", "enabled", origin()}));
}

TEST_F(Pairing, RepairingReplacesByTheAnsweredProjectAndKeepsOthersOrigins) {
  zundra::ExecutorCredentials existing;
  existing.base_url = "https://old.example";
  existing.device_id = "device-7";
  // Two entries share the title "Same", so their order after the change depends on how ties are
  // broken, not on the title.
  existing.pairings = {{"old-1", "proj-1", "Same", "c1", "enabled", "https://old.example"},
                       {"old-2", "proj-2", "Same", "c2", "paused", "https://old.example"},
                       {"old-3", "proj-3", "b", "c3", "enabled", "https://old.example"}};
  write_file(credentials_file(), zundra::credentials_file_text(existing));
  // The service answers another project id than the one asked for: that one is replaced.
  fake_.set_next_pairing("new-2", "c-new", "proj-2");
  // Asks for proj-9 but is answered proj-2, so old-2 goes and the count stays at three. Replacing
  // by the requested id would have left four entries.
  ASSERT_TRUE(pair("proj-9", "Same"));
  auto file = stored();
  EXPECT_EQ(file.base_url, origin());
  ASSERT_EQ(file.pairings.size(), 3u);
  // The new entry takes its place behind the older equal title, and "b" stays last because 'S'
  // (0x53) sorts before 'b' (0x62).
  EXPECT_EQ(file.pairings[0].id, "old-1");
  EXPECT_EQ(file.pairings[1].id, "new-2");
  EXPECT_EQ(file.pairings[1].project_id, "proj-2");
  EXPECT_EQ(file.pairings[2].id, "old-3");
  // The top-level base URL moves to the new origin, but an untouched pairing must keep its own, or
  // its later calls would go to the wrong service.
  EXPECT_EQ(file.pairings[0].base_url, "https://old.example");
}

// Covers a refusal and two incomplete success replies. Nothing may be written until the reply has
// been decoded in full.
TEST_F(Pairing, ServiceFailuresLeaveTheFileUntouched) {
  fake_.https.push("POST", "/api/node/pairings", {.status = 409, .body = R"({"error":"already paired"})"});
  auto refused = pair("proj-1", "T");
  EXPECT_EQ(refused.error().message(), "Zundra request failed (409 Conflict): already paired");
  // A 200 whose pairing lacks "status": a success code alone is not enough.
  fake_.https.push("POST", "/api/node/pairings",
                   {.status = 200, .body = R"({"pairing":{"id":"x","project_id":"p"},"credential":"c"})"});
  EXPECT_EQ(pair("proj-1", "T").error().message(), "error decoding response body");
  // Here the pairing is complete but the credential is absent, which must fail as well.
  fake_.https.push("POST", "/api/node/pairings",
                   {.status = 200, .body = R"({"pairing":{"id":"x","project_id":"p","status":"enabled"}})"});
  EXPECT_EQ(pair("proj-1", "T").error().message(), "error decoding response body");
  EXPECT_FALSE(std::filesystem::exists(credentials_file()));
  // The URL check also guards listing, and its error reaches the caller unchanged.
  EXPECT_EQ(run(zundra::list_pairings(app_, "ftp://x")).error().message(),
            "Zundra URL must use HTTPS (HTTP is allowed only for localhost)");
}

// The file is valid JSON without a base URL. Column 44 in the message is its closing brace, the
// point where the parser knows the field is missing, so editing the text in the file shifts that
// number.
TEST_F(Pairing, AFileErrorAfterTheServiceAgreedIsReported) {
  write_file(credentials_file(), R"({"schema": "zundra.executor.credentials.v0"})");
  auto r = pair("proj-1", "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid Zundra credential file: missing field `base_url` at line 1 column 44");
  EXPECT_EQ(fake_.pairings().size(), 1u);  // the service keeps its pairing
}

// Walks one pairing through its whole life. The id holds a slash, a space and a question mark,
// which would change the request path if they were sent unencoded.
TEST_F(Pairing, StatusChangeAndUnpairGoToThePairingsOriginWithTheIdEncoded) {
  const std::string id = "a/b ..?";
  fake_.set_next_pairing(id, "secret");
  ASSERT_TRUE(pair("proj-1", "T"));
  // The saved origin counts, not a later preference.
  write_file(dir_ / "config" / "node-config.json", R"({"zundraUrl": "https://elsewhere.example"})");

  // The status must match exactly: neither a capital letter nor a leading space is forgiven.
  EXPECT_EQ(run(zundra::set_pairing_status(app_, id, "Enabled")).error().message(),
            "Pairing status must be enabled or paused");
  EXPECT_EQ(run(zundra::set_pairing_status(app_, id, " paused")).error().message(),
            "Pairing status must be enabled or paused");
  EXPECT_EQ(run(zundra::set_pairing_status(app_, "nope", "paused")).error().message(),
            "Zundra pairing is not configured on this Node");
  // Taken after the pairing and the rejected calls, so the sums below count just the status
  // changes.
  const auto before = fake_.https.request_count();

  auto paused = run(zundra::set_pairing_status(app_, id, "paused"));
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->status, "paused");
  auto request = fake_.https.requests().back();
  EXPECT_EQ(request.method, "PATCH");
  // '/' is 0x2F, ' ' is 0x20 and '?' is 0x3F. The dots stay plain here because the segment has
  // other characters too.
  EXPECT_EQ(request.target, "/api/node/pairings/a%2Fb%20..%3F");
  EXPECT_EQ(request.body, R"({"status":"paused"})");
  // Both sides must agree after a change: the service's record and the local file.
  EXPECT_EQ(fake_.pairings().at(id).status, "paused");
  EXPECT_EQ(stored().pairings[0].status, "paused");
  EXPECT_EQ(fake_.https.request_count(), before + 1);

  // The same status again still asks the service.
  ASSERT_TRUE(run(zundra::set_pairing_status(app_, id, "paused")));
  EXPECT_EQ(fake_.https.request_count(), before + 2);

  // The service no longer holding it: the pairing stays.
  fake_.https.push("DELETE", "/api/node/pairings/a%2Fb%20..%3F",
                   {.status = 404, .body = R"({"error":"pairing not found"})"});
  EXPECT_EQ(run(zundra::unpair_project(app_, id)).error().message(),
            "Zundra request failed (404 Not Found): pairing not found");
  EXPECT_EQ(stored().pairings.size(), 1u);

  // The scripted 404 is used up, so this call reaches the fake's own delete handler, and the local
  // entry goes once the service has agreed.
  ASSERT_TRUE(run(zundra::unpair_project(app_, id)));
  EXPECT_TRUE(stored().pairings.empty());
  EXPECT_TRUE(fake_.pairings().empty());
  EXPECT_EQ(run(zundra::unpair_project(app_, id)).error().message(), "Zundra pairing is not configured on this Node");
}

TEST_F(Pairing, AnIdOfOnlyDotsStaysOneEncodedSegment) {
  // A client or proxy would resolve "/pairings/.." away to the collection itself.
  fake_.set_next_pairing("..", "secret");
  ASSERT_TRUE(pair("proj-1", "T"));
  // Scripted because the fake registers its own route with the dots left plain, which would not
  // match this path.
  fake_.https.push("PATCH", "/api/node/pairings/%2E%2E", {.status = 200, .body = R"({"id":"..","status":"paused"})"});
  auto paused = run(zundra::set_pairing_status(app_, "..", "paused"));
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(fake_.https.requests().back().target, "/api/node/pairings/%2E%2E");
}

TEST_F(Pairing, ListShowsLocalViewsSortedAndTheRemoteReply) {
  // With nothing paired, both lists are empty arrays rather than null or absent.
  EXPECT_EQ(*run(zundra::list_pairings(app_, origin())),
            (nlohmann::json{{"local", nlohmann::json::array()}, {"remote", {{"pairings", nlohmann::json::array()}}}}));
  fake_.set_next_pairing("pair-1", "secret");
  ASSERT_TRUE(pair("proj-1", "T"));
  auto listed = run(zundra::list_pairings(app_, origin()));
  ASSERT_TRUE(listed);
  // Local entries use camelCase keys, while the service's reply is passed on with its own
  // snake_case keys.
  EXPECT_EQ(
      runtime::json::compact(*listed),
      R"({"local":[{"baseUrl":")" + origin() +
          R"(","id":"pair-1","projectId":"proj-1","projectTitle":"T","status":"enabled"}],"remote":{"pairings":[{"id":"pair-1","project_id":"proj-1","status":"enabled"}]}})");
  EXPECT_EQ(runtime::json::compact(*listed).find("secret"), std::string::npos);

  // A failing service fails the whole call, even though a local pairing could still be shown.
  fake_.https.push("GET", "/api/node/pairings", {.status = 503, .body = "down"});
  EXPECT_EQ(run(zundra::list_pairings(app_, origin())).error().message(),
            "Zundra request failed (503 Service Unavailable): down");
}

// The fake's next id is not changed between calls, so the eight answers share one pairing id and
// differ by project. Eight saved entries therefore also show that the project id, not the pairing
// id, decides what is replaced.
TEST_F(Pairing, OverlappingPairingsAreBothKept) {
  // Many pairings at once: each read-change-write sees the previous one's result.
  constexpr int kCount = 8;
  std::vector<std::future<runtime::Result<zundra::LocalPairingView>>> results;
  for (int i = 0; i < kCount; ++i) {
    // The async policy forces real threads. A deferred task would run inside get(), one after
    // another, with no overlap to test.
    results.push_back(std::async(std::launch::async, [this, i] {
      return rt_.block_on(zundra::pair_project(app_, origin(), "proj-" + std::to_string(i), "T" + std::to_string(i),
                                               "Desk", nlohmann::json::object()));
    }));
  }
  // A failed assertion returns early, but futures from std::async wait in their destructors, so
  // the threads finish before the fixture goes away.
  for (auto& r : results) ASSERT_TRUE(r.get());
  EXPECT_EQ(stored().pairings.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
