// The project pairing commands. Each one that changes something asks the service first and writes
// the credential file only after the service agreed.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "config/config.hpp"
#include "runtime/text.hpp"
#include "runtime/url_path.hpp"
#include "zundra/credentials_lock.hpp"
#include "zundra/zundra.hpp"

namespace zundra {

namespace {

namespace json = runtime::json;

// Shared by set_pairing_status and unpair_project, which return it when the credential file holds
// no pairing with the requested id.
constexpr std::string_view kNotConfigured = "Zundra pairing is not configured on this Node";

struct RemotePairing {
  std::string id;
  std::string project_id;
  std::string status;
};

// Shape of the service's answer to a pairing POST. The credential sits beside the pairing, not
// inside it, so pair_project has to join the two into one LocalPairing.
struct PairingEnvelope {
  RemotePairing pairing;
  std::string credential;
};

// The record is a function-local static: it is built on the first call, which C++ makes
// thread-safe, and later calls return the same object. The returned reference therefore stays
// valid.
const json::Record<RemotePairing>& remote_record() {
  // clang-format off
  static const json::Record<RemotePairing> record(
      "struct RemotePairing", {
                                  json::required<&RemotePairing::id>("id"),
                                  json::required<&RemotePairing::project_id>("project_id"),
                                  json::required<&RemotePairing::status>("status"),
                              });
  // clang-format on
  return record;
}

// Lets the nested "pairing" object inside PairingEnvelope be read through remote_record. Note the
// swapped order: read takes the output first.
runtime::Result<void> read_json(json::Value& in, RemotePairing& out, const json::Context& cx) {
  return remote_record().read(out, in, cx);
}

const json::Record<PairingEnvelope>& envelope_record() {
  // clang-format off
  static const json::Record<PairingEnvelope> record(
      "struct PairingEnvelope", {
                                    json::required<&PairingEnvelope::pairing>("pairing"),
                                    json::required<&PairingEnvelope::credential>("credential"),
                                });
  // clang-format on
  return record;
}

// The id becomes a single encoded path segment, with dot segments escaped as well, so an id such
// as ".." cannot turn the request path into that of another endpoint.
std::string pairing_path(std::string_view id) {
  return "/api/node/pairings/" + runtime::url::encode_path_segment(id, runtime::url::DotSegments::escape);
}

// The result points into record.pairings, so it is valid only while that record lives and its
// vector is not changed. The first match wins, and nullptr means no match.
const LocalPairing* find_pairing(const ExecutorCredentials& record, std::string_view id) {
  for (const auto& p : record.pairings)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

// The values are positional and must follow the field order of LocalPairingView. The credential is
// left out here, which keeps it out of every result built from a view.
LocalPairingView LocalPairingView::of(const LocalPairing& p) {
  return {p.id, p.project_id, p.project_title, p.status, p.base_url};
}

const json::Record<LocalPairingView>& json_record(std::type_identity<LocalPairingView>) {
  using V = LocalPairingView;
  // clang-format off
  static const json::Record<V> record("struct LocalPairingView", {
      json::written<&V::id>("id"),
      json::written<&V::projectId>("projectId"),
      json::written<&V::projectTitle>("projectTitle"),
      json::written<&V::status>("status"),
      json::written<&V::baseUrl>("baseUrl"),
  });
  // clang-format on
  return record;
}

// Builds the same five keys as json_record above, but by hand as a JSON value for list_pairings. A
// key renamed or added in one place has to be changed in the other too.
nlohmann::json view_value(const LocalPairingView& v) {
  return {{"id", v.id},
          {"projectId", v.projectId},
          {"projectTitle", v.projectTitle},
          {"status", v.status},
          {"baseUrl", v.baseUrl}};
}

// Keeps at most one pairing per project_id: pairing a project again drops its old entry, even if
// the service gave the new one a different id. The list is then put back in title order.
void replace_pairing(std::vector<LocalPairing>& pairings, LocalPairing added) {
  std::erase_if(pairings, [&](const LocalPairing& p) { return p.project_id == added.project_id; });
  // Appending before the stable sort puts the new pairing after existing ones with an equal title.
  pairings.push_back(std::move(added));
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(pairings.begin(), pairings.end(),
                   [](const LocalPairing& a, const LocalPairing& b) { return a.project_title < b.project_title; });
}

// The service is asked before the local file is read, and any failure ends the call. When the
// service cannot be reached the caller gets the error, not the local half alone.
runtime::Task<runtime::Result<nlohmann::json>> list_pairings(core::Services app, std::string base_url) {
  auto response = co_await node_request(app, std::move(base_url), "GET", "/api/node/pairings", std::nullopt);
  if (!response) co_return runtime::fail(response.error());
  auto remote = decode_body(response->body);
  if (!remote) co_return runtime::fail(remote.error());
  auto record = credential_file(app);
  if (!record) co_return runtime::fail(record.error());
  // Starts as an explicit array so that a file without pairings gives [] and not null.
  nlohmann::json local = nlohmann::json::array();
  for (const auto& p : record->pairings) local.push_back(view_value(LocalPairingView::of(p)));
  co_return nlohmann::json{{"local", std::move(local)}, {"remote", std::move(*remote)}};
}

runtime::Task<runtime::Result<LocalPairingView>> pair_project(core::Services app, std::string base_url,
                                                              std::string project_id, std::string project_title,
                                                              std::string device_name, nlohmann::json capabilities) {
  // Checked before a device id is created or anything is sent. The normalized origin, not the
  // caller's spelling, is used for the request and saved in the file.
  auto origin = normalize_base_url(base_url);
  if (!origin) co_return runtime::fail(origin.error());
  const std::string device_id = load_or_create_device_id(app);
  nlohmann::json body = {{"capabilities", std::move(capabilities)},
                         {"device_id", device_id},
                         {"device_name", device_name},
                         {"project_id", project_id}};
  std::optional<nlohmann::json> sent(std::move(body));
  auto response = co_await node_request(app, *origin, "POST", "/api/node/pairings", std::move(sent));
  if (!response) co_return runtime::fail(response.error());
  auto envelope = json::decode(response->body, envelope_record());
  // The decoder's own error is replaced by this fixed text. Nothing has been written to the file
  // at this point.
  if (!envelope) co_return runtime::fail("error decoding response body");

  // Taken only after the last co_await. A std::mutex must be unlocked by the thread that locked
  // it, and a coroutine may resume on another thread, so no suspension may be added while this
  // lock is held.
  std::lock_guard lock(credentials_mutex());
  const config::NodePreferences prefs = config::load_preferences(app);
  // Loaded inside the lock so that load, change and save form one step against other holders of
  // the mutex. An earlier copy could overwrite their changes.
  auto record = credential_file(app);
  if (!record) co_return runtime::fail(record.error());
  // These four fields belong to the record as a whole, so each new pairing refreshes them. The
  // pairing also keeps its own base_url, which later status changes and removal use.
  record->base_url = *origin;
  record->device_id = device_id;
  record->device_name = runtime::text::trimmed(device_name);
  record->installed_models = prefs.installedModels;
  // Positional again: id, project id, title, credential, status, base URL. Id, project id and
  // status come from the service's answer, while the title is the caller's, trimmed.
  LocalPairing added{envelope->pairing.id, envelope->pairing.project_id, runtime::text::trimmed(project_title),
                     envelope->credential, envelope->pairing.status,     *origin};
  // Must be made before the next line moves added away.
  LocalPairingView view = LocalPairingView::of(added);
  replace_pairing(record->pairings, std::move(added));
  if (auto saved = save_credential_file(app, *record); !saved) co_return runtime::fail(saved.error());
  co_return view;
}

runtime::Task<runtime::Result<LocalPairingView>> set_pairing_status(core::Services app, std::string pairing_id,
                                                                    std::string status) {
  // The match is exact and case-sensitive, and it comes before any file or network access, so
  // "Paused" is refused without side effects.
  if (status != "enabled" && status != "paused") co_return runtime::fail("Pairing status must be enabled or paused");
  auto record = credential_file(app);
  if (!record) co_return runtime::fail(record.error());
  // This first read, done without the lock, only finds where to send the request. Its record is
  // never saved.
  const LocalPairing* found = find_pairing(*record, pairing_id);
  if (!found) co_return runtime::fail(std::string(kNotConfigured));
  const std::string target = found->base_url;
  std::optional<nlohmann::json> body(nlohmann::json{{"status", status}});
  auto response = co_await node_request(app, target, "PATCH", pairing_path(found->id), std::move(body));
  if (!response) co_return runtime::fail(response.error());

  // The file is read again under the lock: another change may have been saved meanwhile.
  std::lock_guard lock(credentials_mutex());
  auto current = credential_file(app);
  if (!current) co_return runtime::fail(current.error());
  LocalPairing* pairing = nullptr;
  for (auto& p : current->pairings)
    if (p.id == pairing_id) {
      pairing = &p;
      break;
    }
  // The pairing may have been removed while the request was in flight. The call then fails even
  // though the service has accepted the new status, and the file stays as it is.
  if (!pairing) co_return runtime::fail(std::string(kNotConfigured));
  pairing->status = status;
  LocalPairingView view = LocalPairingView::of(*pairing);
  if (auto saved = save_credential_file(app, *current); !saved) co_return runtime::fail(saved.error());
  co_return view;
}

// Follows the same path as set_pairing_status: look up, ask the service, then reload under the
// lock and save.
runtime::Task<runtime::Result<void>> unpair_project(core::Services app, std::string pairing_id) {
  auto record = credential_file(app);
  if (!record) co_return runtime::fail(record.error());
  const LocalPairing* found = find_pairing(*record, pairing_id);
  if (!found) co_return runtime::fail(std::string(kNotConfigured));
  const std::string target = found->base_url;
  auto response = co_await node_request(app, target, "DELETE", pairing_path(found->id), std::nullopt);
  if (!response) co_return runtime::fail(response.error());

  std::lock_guard lock(credentials_mutex());
  auto current = credential_file(app);
  if (!current) co_return runtime::fail(current.error());
  // Finding nothing to erase is not an error here, unlike in set_pairing_status: if the entry
  // vanished meanwhile, the wanted state is already reached and the call succeeds.
  std::erase_if(current->pairings, [&](const LocalPairing& p) { return p.id == pairing_id; });
  if (auto saved = save_credential_file(app, *current); !saved) co_return runtime::fail(saved.error());
  co_return runtime::Result<void>{};
}

// This and the functions below are not coroutines. They move their arguments on and return the
// inner task itself, so no extra coroutine frame is made.
runtime::Task<runtime::Result<nlohmann::json>> zundra_projects(core::Services app, std::string base_url) {
  return list_projects(std::move(app), std::move(base_url));
}
runtime::Task<runtime::Result<nlohmann::json>> zundra_pairings(core::Services app, std::string base_url) {
  return list_pairings(std::move(app), std::move(base_url));
}
runtime::Task<runtime::Result<LocalPairingView>> pair_zundra_project(core::Services app, std::string base_url,
                                                                     std::string project_id, std::string project_title,
                                                                     std::string device_name,
                                                                     nlohmann::json capabilities) {
  return pair_project(std::move(app), std::move(base_url), std::move(project_id), std::move(project_title),
                      std::move(device_name), std::move(capabilities));
}
runtime::Task<runtime::Result<LocalPairingView>> set_zundra_pairing_status(core::Services app, std::string pairing_id,
                                                                           std::string status) {
  return set_pairing_status(std::move(app), std::move(pairing_id), std::move(status));
}
runtime::Task<runtime::Result<void>> unpair_zundra_project(core::Services app, std::string pairing_id) {
  return unpair_project(std::move(app), std::move(pairing_id));
}
runtime::Task<runtime::Result<nlohmann::json>> refresh_zundra_activity(core::Services app, std::string base_url) {
  return fetch_activity(std::move(app), std::move(base_url), std::nullopt);
}

}  // namespace zundra
