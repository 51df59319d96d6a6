// Upkeep of private files written whole through a temporary sibling and a rename (the session,
// the configuration, stored credentials).
//
//   runtime::files::sweep_stale_temporaries(path);   // on load, before a save, at sign-out
//   ... write "{stem}.tmp-{pid}-{ns}", fsync, rename over `path` ...
//   runtime::files::sync_parent_folder(path);         // the rename survives a power loss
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

namespace runtime::files {

// The whole content of the file at `path`, or the errno of the failure (ENOENT when it is missing).
std::expected<std::string, int> read_whole(const std::filesystem::path& path);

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

// Flushes the folder that holds `path`, so that a file just renamed into it is still there after
// a power loss. The operating system's error text on failure.
Result<void> sync_parent_folder(const std::filesystem::path& path);

}  // namespace runtime::files
