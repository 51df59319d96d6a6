// The compiled-in asset table of the page and how it is served: each entry is stored
// Brotli-compressed and served decompressed with the content type of its extension; a path
// that is not in the table is answered with the document.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace shell {

// One entry of a generated table (see the generator in asset_gen.cpp). Tables are sorted by path.
struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/index-....js"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

// The program's own table: the page build (or the stand-in document), generated at build time.
std::span<const AssetEntry> embedded_assets();

// The application icon in the sizes the window offers (icons/*.png), generated at build time.
std::span<const AssetEntry> window_icons();

inline constexpr std::string_view kDocumentPath = "/index.html";

struct ServedAsset {
  std::string path;  // the entry actually served
  std::string content_type;
  std::string body;
};

// The content type of a path's extension (ASCII case ignored); "application/octet-stream" when
// the extension is unknown.
std::string_view content_type_for(std::string_view path);

runtime::Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t expected_size);

// The entry for a request path (percent-decoded, without query or fragment), or the document
// for a path the table does not hold. Fails only when the table has no document or an entry
// does not decompress.
runtime::Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view path);

}  // namespace shell
