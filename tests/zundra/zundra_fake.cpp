/*
 * Answers the node API from memory so that tests can run against a real HTTPS connection. The
 * constructor registers the fixed routes, while routes for a pairing, a release manifest or a file
 * are added when those come into being. Handlers first pass the bearer check and then read or
 * change the state under one mutex, because requests and test calls may come from different
 * threads. Creating a pairing also opens its own status and delete routes, which look the pairing
 * up again on each request.
 */
#include "zundra/zundra_fake.hpp"

#include "runtime/digest.hpp"

#include <charconv>

namespace zundra_test {

namespace {

// Leaves the content type at the response's default, so a caller that sends something other than
// JSON must set its own.
test_support::ScriptedResponse json_answer(int status, const nlohmann::json& body) {
  test_support::ScriptedResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Percent-encodes a pairing id as one path segment, and must give the same text as the client or
// the route will not match. It works on bytes, so "é" becomes %C3%A9. Dots stay plain, even in an
// id made of nothing else.
std::string encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns the first value for the key, without percent-decoding. With "?limit=50&updated_since=7",
// "updated_since" gives "7". A key without "=" gives an empty string, which differs from nullopt
// for an absent key.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further '&' the count is npos, and substr then takes the rest of the query.
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

// Handlers capture this object's address, which is why it must not be copied and must outlive the
// server.
ZundraFake::ZundraFake(const test_support::TestPki& pki) : https(pki.loopback) {
  https.on("GET", "/api/node/projects", [this](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [this] {
      std::lock_guard lock(mutex_);
      return json_answer(200, projects_);
    });
  });
  https.on("GET", "/api/node/activity", [this](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [&]() -> test_support::ScriptedResponse {
      auto limit = query_value(r.target, "limit");
      // An absent limit is nullopt, which is unequal to "50", so leaving it out is refused too.
      if (limit != "50") return json_answer(400, {{"error", "limit must be 50"}});
      std::uint64_t since = 0;
      bool has_since = false;
      if (auto s = query_value(r.target, "updated_since")) {
        auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), since);
        // The whole value must be a number: "12x" stops at the 'x' and an empty value has no
        // digits, so both get a 400.
        if (ec != std::errc{} || p != s->data() + s->size()) return json_answer(400, {{"error", "bad cursor"}});
        has_since = true;
      }
      std::lock_guard lock(mutex_);
      nlohmann::json list = nlohmann::json::array();
      // Strictly newer records count: with records 1, 2 and 3, a cursor of 2 returns record 3
      // alone. Without a cursor the full list goes out.
      for (const auto& a : activities_)
        if (!has_since || a.value("updated_at", std::uint64_t{0}) > since) list.push_back(a);
      return json_answer(200, {{"activities", list}, {"cursor", cursor_}});
    });
  });
  https.on("GET", "/api/node/pairings", [this](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [this] {
      std::lock_guard lock(mutex_);
      nlohmann::json list = nlohmann::json::array();
      // The credential is left out, since it is handed over once, in the reply to the pairing
      // request.
      for (const auto& [id, p] : pairings_)
        list.push_back({{"id", id}, {"project_id", p.project_id}, {"status", p.status}});
      return json_answer(200, {{"pairings", list}});
    });
  });
  https.on("POST", "/api/node/pairings", [this](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [&]() -> test_support::ScriptedResponse {
      // Parsing without exceptions turns bad JSON into a discarded value, which is no object and
      // so ends in the 400 below.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("project_id") || !body["project_id"].is_string() ||
          !body.contains("device_id") || !body.contains("device_name") || !body.contains("capabilities"))
        return json_answer(400, {{"error", "bad pairing request"}});
      if (r.header("content-type") != "application/json") return json_answer(415, {{"error", "json expected"}});
      FakePairing p;
      {
        // Held just for the state change and released before the new routes are registered on the
        // server.
        std::lock_guard lock(mutex_);
        p.id = next_id_;
        p.credential = next_credential_;
        // The prepared project id wins over the requested one, which lets a test play a service
        // that answers for another project.
        p.project_id = next_project_.empty() ? body["project_id"].get<std::string>() : next_project_;
        p.status = "enabled";
        p.request = body;
        // The prepared id is not used up: a second request without a new one overwrites this
        // entry.
        pairings_[p.id] = p;
      }
      // Must come before the answer, or a client could use the new id before its routes exist.
      route_pairing(p.id);
      return json_answer(201, {{"pairing", {{"id", p.id}, {"project_id", p.project_id}, {"status", p.status}}},
                               {"credential", p.credential}});
    });
  });
}

// Registers the route on first use. The handler reads the manifest at request time, and a null one
// gives a 404.
void ZundraFake::set_release(nlohmann::json manifest) {
  {
    std::lock_guard lock(mutex_);
    release_ = std::move(manifest);
  }
  https.on("GET", "/api/node/executor-release", [this](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [this] {
      std::lock_guard lock(mutex_);
      if (release_.is_null()) return json_answer(404, {{"error", "no release"}});
      return json_answer(200, release_);
    });
  });
}

void ZundraFake::serve_file(std::string path, std::string bytes) {
  // The handler owns the bytes, so the caller's string need not outlive this call.
  https.on("GET", path, [this, bytes = std::move(bytes)](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [&] {
      test_support::ScriptedResponse file;
      file.body = bytes;
      file.content_type = "application/octet-stream";
      return file;
    });
  });
}

// Also starts serving the bytes at the download path, but does not publish the manifest: pass the
// result to set_release for that. Size and hash come from the served bytes, so they agree unless a
// test alters them.
nlohmann::json ZundraFake::release_for(const std::string& version, const std::string& bytes) {
  const std::string path = "/downloads/" + version + "/zundra-executor";
  serve_file(path, bytes);
  return {{"schema", "zundra.executor.release.v1"},
          {"version", version},
          {"artifacts",
           {{{"platform", "linux"},
             {"architecture", "x86_64"},
             {"download_url", path},
             {"byte_count", bytes.size()},
             {"sha256", sha256_hex(bytes)}}}}};
}

std::string ZundraFake::sha256_hex(std::string_view bytes) { return runtime::digest::sha256_hex(bytes); }

// Copies the expected header under the lock and releases it before calling ok. The handlers lock
// the same non-recursive mutex inside ok, so holding it here would deadlock.
test_support::ScriptedResponse ZundraFake::unauthorized_or(const test_support::RecordedRequest& r,
                                                           std::function<test_support::ScriptedResponse()> ok) {
  std::string expected;
  {
    std::lock_guard lock(mutex_);
    expected = "Bearer " + token_;
  }
  if (r.header("authorization") != expected) return json_answer(401, {{"error", "missing or wrong bearer token"}});
  return ok();
}

// Takes no lock itself. The id is captured by value because the handlers live longer than the
// argument.
void ZundraFake::route_pairing(const std::string& id) {
  const std::string path = "/api/node/pairings/" + encode(id);
  https.on("PATCH", path, [this, id](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [&]() -> test_support::ScriptedResponse {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::lock_guard lock(mutex_);
      // Looked up afresh because the route outlives the pairing: after a delete, further calls
      // land here and get a 404.
      auto it = pairings_.find(id);
      if (it == pairings_.end()) return json_answer(404, {{"error", "pairing not found"}});
      if (!body.is_object() || !body.contains("status")) return json_answer(400, {{"error", "status missing"}});
      it->second.status = body["status"];
      return json_answer(200, {{"id", id}, {"status", it->second.status}});
    });
  });
  https.on("DELETE", path, [this, id](const test_support::RecordedRequest& r) {
    return unauthorized_or(r, [&]() -> test_support::ScriptedResponse {
      std::lock_guard lock(mutex_);
      if (pairings_.erase(id) == 0) return json_answer(404, {{"error", "pairing not found"}});
      test_support::ScriptedResponse none;
      // A 204 has no body, so the content type is cleared as well.
      none.status = 204;
      none.content_type.clear();
      return none;
    });
  });
}

void ZundraFake::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void ZundraFake::set_projects(nlohmann::json projects) {
  std::lock_guard lock(mutex_);
  projects_ = std::move(projects);
}

void ZundraFake::add_activity(nlohmann::json record) {
  std::lock_guard lock(mutex_);
  // Overwrites a value the caller may have set. The first record gets 1, and the cursor equals the
  // newest record's number.
  record["updated_at"] = ++cursor_;
  activities_.push_back(std::move(record));
}

void ZundraFake::set_next_pairing(std::string id, std::string credential, std::string project_id) {
  std::lock_guard lock(mutex_);
  next_id_ = std::move(id);
  next_credential_ = std::move(credential);
  // Passing no project id resets this to empty, so an earlier override does not leak into the next
  // pairing.
  next_project_ = std::move(project_id);
}

void ZundraFake::add_pairing(FakePairing pairing) {
  // Copied first, because the pairing is moved from below while its id is still needed for the map
  // key and the routes.
  const std::string id = pairing.id;
  {
    std::lock_guard lock(mutex_);
    pairings_[id] = std::move(pairing);
  }
  route_pairing(id);
}

// Returns a copy, so a test can inspect it while handlers go on changing the original.
std::map<std::string, FakePairing> ZundraFake::pairings() const {
  std::lock_guard lock(mutex_);
  return pairings_;
}

}  // namespace zundra_test
