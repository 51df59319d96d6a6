// Private files written whole through a temporary sibling and a rename (the session, the
// configuration, stored credentials), and reading a file whole.
//
//   auto written = runtime::files::write_private(path, bytes);   // a reader sees old or new, whole
//   if (!written) ... build the caller's own text from written.error().error ...
//   runtime::files::sweep_stale_temporaries(path);              // on load, at sign-out
//
// A writer killed between creating its temporary file and the rename leaves that file behind,
// holding the whole new content (for a session file: the tokens). The sweep removes such leftovers.
#pragma once

#include "runtime/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace runtime::files {

// The whole content of the file at `path`, or the errno of the failure (ENOENT when it is missing).
std::expected<std::string, int> read_whole(const std::filesystem::path& path);

// The same for a file whose content is handed on (a run manifest to the relay): opened without
// following a link, and refused unless it is a regular file (EINVAL) with one name (EMLINK), so
// that a link cannot make it another file of the user.
std::expected<std::string, int> read_whole_lone_file(const std::filesystem::path& path);

// The operating system's text for the errno `code` alone: "No such file or directory".
std::string errno_text(int code);

// The operating system's text for `code`, as the node writes it: "No such file or directory (os
// error 2)".
std::string os_error_text(int code);

// Whether `name` is a temporary sibling of `target` as the private writers name them: the
// target's extension replaced by "tmp-{pid}-{digits}" ("auth.json" -> "auth.tmp-41-1735500000").
bool is_temporary_sibling(const std::filesystem::path& target, const std::string& name);

// Removes the temporary siblings of `target` whose writer is gone: its process no longer runs,
// or the file is older than `age` (no write takes that long, and a process id may be reused).
// Only regular files and links are removed, never what they point to. Never fails; returns how
// many were removed.
std::size_t sweep_stale_temporaries(const std::filesystem::path& target,
                                    std::chrono::seconds age = std::chrono::seconds(60));

// Where a private write stopped, and the operating system's error there. Each caller words the
// error itself (the configuration and the session file report it differently).
struct WriteFailure {
  enum class Step { create_folder, create_temporary, write, sync, rename, set_mode, close };
  Step step;
  std::error_code error;  // generic category for an errno; create_folder: as std::filesystem gave it

  // The new content is in place at the target: the failure came after the rename.
  bool after_rename() const { return step == Step::set_mode || step == Step::close; }
};

// The temporary sibling a private write of `target` uses at this moment: the target's extension
// replaced by "tmp-{pid}-{nanoseconds since the epoch}".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Writes `bytes` to `target` whole: creates the parent folders, sweeps stale temporaries, then
// write_private_via with temporary_sibling(target).
std::expected<void, WriteFailure> write_private(const std::filesystem::path& target, std::string_view bytes);

// Writes `bytes` into `temp` (created exclusively, mode 0600, never through a link), flushes it to
// disk, renames it over `target`, sets the target's mode to 0600 whatever the umask, and flushes
// the folder (best effort). Before the rename, a failure removes the temporary file, unless its
// creation failed: then it is not ours and stays.
std::expected<void, WriteFailure> write_private_via(const std::filesystem::path& target, std::string_view bytes,
                                                    const std::filesystem::path& temp);

// Flushes the folder that holds `path`, so that a file just renamed into it is still there after
// a power loss. The operating system's error text on failure.
Result<void> sync_parent_folder(const std::filesystem::path& path);

}  // namespace runtime::files
