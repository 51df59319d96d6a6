// The files a plug-in produced: read from its output ("artifacts"."items"), turned into artifact
// records and uploaded to the relay, one POST each.
#pragma once

#include "protocol/records.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugins {

// The relay's answer to an artifact upload.
struct UploadResponse {
  std::string url;
  std::string media_url;
};

runtime::Result<UploadResponse> decode_upload_response(std::string_view body);

// ASCII letters, digits, "-", "." and "_" stay; every other character becomes one "_".
std::string sanitize_name(std::string_view text);

// The content type of an item's file: the item's "content_type" (else "contentType") when it is a
// text, else looked up by the file's extension; "application/octet-stream" when unknown.
std::string artifact_content_type(const nlohmann::json& item, const std::filesystem::path& file);

// One artifact record for a file of an item; `folder` is the item's folder for files found in one
// (it fills the metadata with "relative_path" and "source_directory").
protocol::ToolArtifact tool_artifact(const nlohmann::json& item, const std::filesystem::path& file, std::string name,
                                     const std::optional<std::filesystem::path>& folder = std::nullopt,
                                     const std::optional<std::filesystem::path>& walked_from = std::nullopt);

// The artifacts a plug-in's output names, each with the file to upload, in output order (a folder
// item gives its files sorted by path). Only files inside `run_folder` count: a relative path is
// taken from the run folder, and a path (or a link) that leads out of it is left out, as is a file
// with more than one hard link, so a plug-in cannot make the node upload other files of the user. Folder walks follow links but never enter a
// folder twice. Blocking; never fails (unusable items are left out).
std::vector<std::pair<protocol::ToolArtifact, std::filesystem::path>> parse_artifacts(
    const nlohmann::json& output, const std::filesystem::path& run_folder);

// Whether `path` (made canonical) lies inside the canonical `folder`.
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Uploads one artifact file: POST {base}/{encoded name} with the file streamed as the body. Only
// "https" is spoken and redirects are not followed. Gives the address the artifact is to carry (the
// reply's "url", else its "media_url").
runtime::Task<runtime::Result<std::string>> upload_artifact(std::string upload_url_base,
                                                            protocol::ToolArtifact artifact, std::filesystem::path file,
                                                            runtime::http::ClientOptions options = {});

}  // namespace plugins
