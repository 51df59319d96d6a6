/*
 * Answers a page request from a table in memory: the path is cut at its query or fragment,
 * percent-decoded and looked up, and the entry found is decompressed and given a content type. The
 * decoded path serves only as a search key, not as a file name. No state is kept, so each request
 * decompresses its entry anew.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%2F" gives 2 * 16 + 15 = 47, a slash. An incomplete or malformed escape is copied as it stands,
// so "100%" is unchanged. The output is not decoded again: "%2541" becomes "%41".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Binary search: a table not sorted by path would make entries that are present go unfound. The
// result points into the table.
const AssetEntry* find(std::span<const AssetEntry> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  // Keep the size equal to the number of rows: a spare pair would be empty and would match a name
  // that ends in a dot.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {"html", "text/html"},  {"htm", "text/html"},         {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},    {"txt", "text/plain"},        {"wasm", "application/wasm"},
  }};
  // The folders are cut off first, so that "/v1.2/readme" has no extension.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(lower(c));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

runtime::Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t out_size = expected_size;
  // One extra byte of room would hide a longer stream; decode into exactly the expected size.
  auto rc = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream shorter than expected still decodes successfully, so the size is compared too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size)
    return runtime::fail("asset does not decompress");
  return out;
}

runtime::Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view path) {
  // Cut before decoding, so that an escaped question mark stays in the name: "/a%3Fb?x=1" is
  // looked up as "/a?b".
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded = percent_decode(path);
  const AssetEntry* entry = find(table, decoded);
  if (!entry) entry = find(table, kDocumentPath);
  if (!entry) return runtime::fail("the page's document is missing from the asset table");
  auto body = brotli_decompress(entry->data, entry->size, entry->original_size);
  if (!body) return runtime::fail(body.error().context(std::string(entry->path)));
  // Path and type come from the entry, not the request: an unknown "/x.png" is answered as
  // "/index.html" with text/html.
  return ServedAsset{std::string(entry->path), std::string(content_type_for(entry->path)), std::move(*body)};
}

}  // namespace shell
