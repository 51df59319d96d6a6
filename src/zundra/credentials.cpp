// The executor credential file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "config/config.hpp"
#include "runtime/private_files.hpp"
#include "zundra/credentials_lock.hpp"
#include "zundra/zundra.hpp"

namespace zundra {

namespace json = runtime::json;

// Reads, checks and writes the executor's credential file, a JSON record of the device and its
// pairings. The json_record tables tie struct members to the file's keys and serve both
// directions. credential_file loads the record or builds a fresh one in memory, and
// save_credential_file writes a whole record back. A caller that changes the record must hold
// credentials_mutex from the load to the save, or a change made in between is lost.
const json::Record<LocalPairing>& json_record(std::type_identity<LocalPairing>) {
  // clang-format off
  static const json::Record<LocalPairing> record(
      "struct LocalPairing", {
                                 json::required<&LocalPairing::id>("id"),
                                 json::required<&LocalPairing::project_id>("project_id"),
                                 json::required<&LocalPairing::project_title>("project_title"),
                                 json::required<&LocalPairing::credential>("credential"),
                                 json::required<&LocalPairing::status>("status"),
                                 json::required<&LocalPairing::base_url>("base_url"),
                             });
  // clang-format on
  return record;
}

// installed_models is the one key that may be missing; without any of the others the file is
// refused.
const json::Record<ExecutorCredentials>& json_record(std::type_identity<ExecutorCredentials>) {
  // clang-format off
  static const json::Record<ExecutorCredentials> record(
      "struct ExecutorCredentials",
      {
          json::required<&ExecutorCredentials::schema>("schema"),
          json::required<&ExecutorCredentials::base_url>("base_url"),
          json::required<&ExecutorCredentials::device_id>("device_id"),
          json::required<&ExecutorCredentials::device_name>("device_name"),
          json::defaulted<&ExecutorCredentials::installed_models>("installed_models"),
          json::required<&ExecutorCredentials::pairings>("pairings"),
      });
  // clang-format on
  return record;
}

// Not recursive: credential_file and save_credential_file leave locking to their caller, so both
// can be called while it is held.
std::mutex& credentials_mutex() {
  static std::mutex m;
  return m;
}

runtime::Result<void> read_json(json::Value& in, LocalPairing& out, const json::Context& cx) {
  return json::record_for<LocalPairing>().read(out, in, cx);
}

std::string credentials_file_text(const ExecutorCredentials& record) { return json::indented_text(record); }

// The schema must match exactly; a file with another one is refused, not converted.
runtime::Result<ExecutorCredentials> parse_credentials_file(std::string_view bytes) {
  auto record = json::decode(bytes, json::record_for<ExecutorCredentials>());
  if (!record) return runtime::fail(fmt::format("Invalid Zundra credential file: {}", record.error().message()));
  if (record->schema != kCredentialsSchema)
    return runtime::fail(fmt::format("Zundra credential file schema must be {}", kCredentialsSchema));
  return std::move(*record);
}

runtime::Result<ExecutorCredentials> credential_file(const core::Services& app) {
  auto dir = config::config_dir(app);
  if (!dir) return runtime::fail(dir.error().message());
  // A writer killed between creating and renaming its temporary file left the credentials in it.
  runtime::files::sweep_stale_temporaries(*dir / kCredentialsFileName);
  auto bytes = runtime::files::read_whole(*dir / kCredentialsFileName);
  // Only a missing file counts as a fresh start. Any other read error, such as EACCES, is
  // returned, because a default record saved later would replace the existing pairings.
  if (!bytes && bytes.error() == ENOENT) {
    const config::NodePreferences prefs = config::load_preferences(app);
    // Schema and pairings keep the struct's own defaults. Nothing is written here, so the record
    // lasts only if the caller saves it.
    ExecutorCredentials record;
    record.base_url = prefs.zundraUrl;
    record.device_id = load_or_create_device_id(app);
    record.device_name = prefs.deviceName;
    record.installed_models = prefs.installedModels;
    return record;
  }
  if (!bytes) return runtime::fail(runtime::files::os_error_text(bytes.error()));
  return parse_credentials_file(*bytes);
}

// Writes the record as a whole: a pairing absent from it is gone from the file. Start from what
// credential_file returned and change that.
runtime::Result<void> save_credential_file(const core::Services& app, const ExecutorCredentials& record) {
  const std::string bytes = credentials_file_text(record);
  auto path = config::credentials_path(app);
  if (!path) return runtime::fail(path.error().message());
  auto written = config::atomic_write_private(*path, bytes);
  if (!written) return runtime::fail(written.error().message());
  return {};
}

// The path is returned even when the file does not exist yet and the record was only built in
// memory.
runtime::Result<std::pair<std::filesystem::path, ExecutorCredentials>> credentials_for_supervisor(
    const core::Services& app) {
  auto dir = config::config_dir(app);
  if (!dir) return runtime::fail(dir.error().message());
  auto record = credential_file(app);
  if (!record) return runtime::fail(record.error());
  return std::pair{*dir / kCredentialsFileName, std::move(*record)};
}

runtime::Result<void> refresh_credential_inventory(const core::Services& app) {
  // Held from load to save, so that a pairing stored by another holder of the lock is not
  // overwritten with an older copy.
  std::lock_guard lock(credentials_mutex());
  auto record = credential_file(app);
  if (!record) return runtime::fail(record.error());
  const config::NodePreferences prefs = config::load_preferences(app);
  // Only these two fields follow the preferences; the pairings are carried over as loaded. If
  // there was no file, the save below creates it.
  record->device_name = prefs.deviceName;
  record->installed_models = prefs.installedModels;
  return save_credential_file(app, *record);
}

}  // namespace zundra
