// A loopback Zundra service for tests, on the HTTPS fake: it checks the bearer token on every call
// and keeps projects, an activity list with an update cursor and pairings (create, list, change
// status, delete). Scripted answers (`https.push`) come before its own, for error bodies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_fake.hpp"
#include "support/test_ca.hpp"

namespace zundra_test {

struct FakePairing {
  std::string id;
  std::string project_id;
  std::string status;
  std::string credential;
  nlohmann::json request;  // the body of the pairing request
};

class ZundraFake {
public:
  explicit ZundraFake(const test_support::TestPki& pki);
  ZundraFake(const ZundraFake&) = delete;
  ZundraFake& operator=(const ZundraFake&) = delete;

  std::string origin() const { return https.origin(); }

  // Adds an activity record; its "updated_at" is the next cursor value.
  void add_activity(nlohmann::json record);
  // The pairing the next POST makes: its id, credential and (when set) an answered project id
  // other than the one asked for.
  void set_next_pairing(std::string id, std::string credential, std::string project_id = "");
  // A pairing the service holds without a request (for status and delete calls).
  void add_pairing(FakePairing pairing);
  std::map<std::string, FakePairing> pairings() const;

  // The release manifest ("/api/node/executor-release"; null: 404) and files served by path.
  void set_release(nlohmann::json manifest);
  void serve_file(std::string path, std::string bytes);
  // A manifest with one linux/x86_64 artifact at "/downloads/{version}/zundra-executor".
  nlohmann::json release_for(const std::string& version, const std::string& bytes);
  static std::string sha256_hex(std::string_view bytes);

  // The bearer token it accepts, and its answer to the projects request.
  void set_token(std::string token);
  void set_projects(nlohmann::json projects);

private:
  test_support::ScriptedResponse unauthorized_or(const test_support::RecordedRequest& r,
                                                 std::function<test_support::ScriptedResponse()> ok);
  void route_pairing(const std::string& id);

  mutable std::mutex mutex_;
  std::string token_ = "token-1";
  nlohmann::json projects_ = {{"projects", nlohmann::json::array()}};
  std::vector<nlohmann::json> activities_;
  nlohmann::json release_;
  std::uint64_t cursor_ = 0;
  std::map<std::string, FakePairing> pairings_;
  std::string next_id_ = "pairing-1", next_credential_ = "secret-1", next_project_;

public:
  // Declared last, so that the server (whose handlers use the members above) stops first.
  test_support::HttpsFake https;
};

}  // namespace zundra_test
