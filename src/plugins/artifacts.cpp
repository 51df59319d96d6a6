#include "plugins/artifacts.hpp"

#include "runtime/json_read.hpp"
#include "runtime/private_files.hpp"
#include "runtime/text.hpp"
#include "runtime/url_path.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace plugins {

namespace fs = std::filesystem;
namespace json = runtime::json;

namespace {

const json::Record<UploadResponse>& upload_response_record() {
  // clang-format off
  static const json::Record<UploadResponse> r("struct UploadResponse", {
      json::defaulted<&UploadResponse::url>("url"),
      json::defaulted<&UploadResponse::media_url>("media_url"),
  });
  // clang-format on
  return r;
}

bool allowed_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

const nlohmann::json* text_member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::string content_type_by_extension(const fs::path& file) {
  const std::string ext = file.filename().extension().string();
  if (ext.size() < 2) return "application/octet-stream";
  std::string lower = ext.substr(1);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"md", "text/markdown"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"exr", "image/x-exr"},
      {"flo", "application/x-middlebury-flow"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"obj", "model/obj"},
      {"ply", "model/ply"},
      {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},
  };
  for (const auto& [e, type] : table)
    if (lower == e) return std::string(type);
  return "application/octet-stream";
}

// A folder's identity, to walk each folder once even through links that lead back up.
struct FolderId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

std::optional<FolderId> folder_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// A second name of a regular file may sit anywhere on its file system: a file with more than one
// link may be an outside file brought into the run folder, and is refused like a link out of it.
bool single_link(const fs::path& path) {
  std::error_code ec;
  const auto links = fs::hard_link_count(path, ec);
  return !ec && links == 1;
}

// Every regular file below `root` that stays inside `run_folder` and has one link, sorted by path.
std::vector<fs::path> files_below(const fs::path& root, const fs::path& run_folder) {
  std::vector<fs::path> files;
  std::set<FolderId> visited;
  std::vector<fs::path> stack{root};
  if (auto id = folder_id(root)) visited.insert(*id);
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      std::error_code sec;
      const auto st = fs::status(path, sec);  // links followed
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (!inside_folder(path, run_folder)) continue;
        auto id = folder_id(path);
        if (!id || !visited.insert(*id).second) continue;
        stack.push_back(path);
      } else if (fs::is_regular_file(st)) {
        if (inside_folder(path, run_folder) && single_link(path)) files.push_back(path);
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

runtime::Result<UploadResponse> decode_upload_response(std::string_view body) {
  auto r = json::decode(body, upload_response_record());
  if (!r) return runtime::fail(fmt::format("error decoding response body: {}", r.error().message()));
  return r;
}

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += allowed_name_byte(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" for the whole character, however many bytes it takes.
    const auto step = runtime::utf8::step(text, i);
    out += '_';
    i += step.kind == runtime::utf8::Step::valid
             ? step.length
             : (step.kind == runtime::utf8::Step::invalid ? step.length : text.size() - i);
  }
  return out;
}

std::string artifact_content_type(const nlohmann::json& item, const fs::path& file) {
  // A present key decides alone: a non-text value falls through to the extension table without
  // looking at the other spelling.
  for (const char* key : {"content_type", "contentType"}) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    break;
  }
  return content_type_by_extension(file);
}

protocol::ToolArtifact tool_artifact(const nlohmann::json& item, const fs::path& file, std::string name,
                                     const std::optional<fs::path>& folder,
                                     const std::optional<fs::path>& walked_from) {
  protocol::ToolArtifact a;
  a.name = std::move(name);
  const auto* kind = text_member(item, "kind");
  a.kind = kind ? kind->get<std::string>() : "file";
  if (const auto* label = text_member(item, "label")) a.label = label->get<std::string>();
  a.content_type = artifact_content_type(item, file);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec) a.bytes = size;
  if (const auto* sha = text_member(item, "sha256")) a.sha256 = sha->get<std::string>();
  if (folder) {
    const fs::path root = walked_from ? *walked_from : *folder;
    fs::path relative = file.lexically_relative(root);
    if (relative.empty()) relative = file;
    a.metadata = nlohmann::json{{"relative_path", runtime::utf8::lossy(relative.string())},
                                {"source_directory", runtime::utf8::lossy(folder->string())}};
  }
  return a;
}

bool inside_folder(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  return b == base.end();
}

std::vector<std::pair<protocol::ToolArtifact, fs::path>> parse_artifacts(const nlohmann::json& output,
                                                                         const fs::path& run_folder) {
  std::vector<std::pair<protocol::ToolArtifact, fs::path>> result;
  if (!output.is_object()) return result;
  auto artifacts = output.find("artifacts");
  if (artifacts == output.end() || !artifacts->is_object()) return result;
  auto items = artifacts->find("items");
  if (items == artifacts->end() || !items->is_array()) return result;

  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto* path_value = text_member(item, "path");
    if (!path_value) continue;
    const std::string written = path_value->get<std::string>();
    if (runtime::text::trim(written).empty()) continue;
    const fs::path path = fs::path(written).is_absolute() ? fs::path(written) : run_folder / written;
    if (!inside_folder(path, run_folder)) continue;

    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      if (!single_link(path)) continue;
      std::string name;
      if (const auto* n = text_member(item, "name")) {
        name = n->get<std::string>();
      } else {
        const std::string file = fs::path(written).filename().string();
        name = !file.empty() && runtime::utf8::valid(file) ? file : "artifact.bin";
      }
      auto artifact = tool_artifact(item, path, std::move(name));
      result.emplace_back(std::move(artifact), path);
    } else if (fs::is_directory(st)) {
      std::string label = "artifact";
      if (item.contains("label")) {
        if (const auto* l = text_member(item, "label")) label = l->get<std::string>();
      } else if (const auto* n = text_member(item, "name")) {
        label = n->get<std::string>();
      }
      for (const auto& file : files_below(path, run_folder)) {
        fs::path relative = file.lexically_relative(path);
        if (relative.empty()) relative = file;
        auto name = fmt::format("{}-{}", label, sanitize_name(runtime::utf8::lossy(relative.string())));
        auto artifact = tool_artifact(item, file, std::move(name), fs::path(written), path);
        result.emplace_back(std::move(artifact), file);
      }
    }
  }
  return result;
}

runtime::Task<runtime::Result<std::string>> upload_artifact(std::string upload_url_base,
                                                            protocol::ToolArtifact artifact, fs::path file,
                                                            runtime::http::ClientOptions options) {
  // Artifacts go to the relay only, and only over TLS, like the graph uploads.
  if (!upload_url_base.starts_with("https://"))
    co_return runtime::fail(fmt::format("tool artifact upload must use HTTPS: {}", upload_url_base));
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return runtime::fail(fmt::format("{}: {}", file.string(), runtime::files::errno_text(errno)));
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) co_return runtime::fail(fmt::format("{}: {}", file.string(), runtime::files::errno_text(err)));
  }
  while (!upload_url_base.empty() && upload_url_base.back() == '/') upload_url_base.pop_back();

  runtime::http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", upload_url_base, runtime::url::encode_path_segment(artifact.name));
  request.content_type = artifact.content_type;
  // curl would name a form type for a body without one; an empty type is sent as given.
  if (artifact.content_type.empty()) request.headers.push_back({"Content-Type", ""});
  request.upload_file = file;
  request.redirects = runtime::http::Redirects::none;
  request.decompress = false;
  const runtime::http::Client client(std::move(options));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return runtime::fail(response.error());
  if (!response->success())
    co_return runtime::fail(fmt::format("tool artifact upload failed: {}", response->status_text()));
  auto reply = decode_upload_response(response->body);
  if (!reply) co_return runtime::fail(reply.error());
  co_return reply->url.empty() ? std::move(reply->media_url) : std::move(reply->url);
}

}  // namespace plugins
