// The node's private work folder in the system temporary folder.
//
// Shared temporary folders are writable by everyone, so the folder is per user
// ("vesk-run-node-<uid>"), created 0700, and checked before every use to be a real directory (not a
// link) owned by this user and closed to others. Everything below it is then private.
#pragma once

#include "runtime/error.hpp"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace runtime {

// The checked work folder (created when missing).
Result<std::filesystem::path> work_root();

// A checked folder below the work folder (each part created 0700 when missing), e.g.
// work_subdir({"asr"}). Parts must be single names (no "/", not "." or "..").
Result<std::filesystem::path> work_subdir(std::initializer_list<std::string_view> parts);
// The same below another root (checked and created like the parts).
Result<std::filesystem::path> work_subdir(const std::filesystem::path& root,
                                          std::initializer_list<std::string_view> parts);

// Creates `dir` 0700 if missing and checks it is a directory owned by us, not a link.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Job folders. A job marks its folder while it runs (a marker file naming this process) and
// unmarks it when it ends, whether the folder is then removed or kept. A marked folder whose
// process is gone belongs to a node that ended mid-job: nobody will ever finish or remove it.
inline constexpr std::string_view kJobMarker = ".job-running";
Result<void> mark_job_folder(const std::filesystem::path& folder);
void unmark_job_folder(const std::filesystem::path& folder);

// Removes the marked folders directly below work folder / `subdir` whose process is gone (folders
// kept on purpose carry no marker and stay). For the node's start. Returns how many were removed.
std::size_t sweep_stale_job_folders(std::string_view subdir);

// Downloads write to a temporary name beside their target, "<name>.download-<pid>" or
// "<name>.download-<pid>-<digits>", and rename it when complete; a process killed meanwhile leaves
// it behind, as big as what had arrived. Removes such files directly in `folder` whose process is
// gone (this process's own and those of running processes stay: they may still be written).
// Regular files and links only, never what a link points to. For the node's start; returns how
// many were removed.
std::size_t sweep_stale_downloads(const std::filesystem::path& folder);

}  // namespace runtime
