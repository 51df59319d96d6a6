/*
 * Checks the table of compressed assets built into the shell and the lookup that serves from it.
 * The fixture folder on disk is the reference: paths, decompressed bodies and served answers are
 * compared with its files. Requests that match no entry are expected to get the document,
 * /index.html. Hand-made tables at the end cover entries that cannot be decompressed and a table
 * without a document.
 */
#include "shell/assets.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace shell {
std::span<const AssetEntry> test_assets();  // generated from tests/shell/asset_fixture
}

namespace {

// rel starts with a slash, as table paths do. A file that cannot be opened reads as an empty
// string, so a mistyped path shows up as a body mismatch and not as an error here.
std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tests/shell/asset_fixture" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, GeneratedTableHoldsEveryFileCompressedAndSorted) {
  auto table = shell::test_assets();
  std::vector<std::string> paths;
  for (const auto& e : table) paths.emplace_back(e.path);
  // The order is by byte value: "index-A" comes before "index-X", and capitals would sort before
  // small letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/deep/blob.bin", "/assets/deep/empty.txt",
                                             "/assets/index-AbC123.js", "/assets/index-Xy.CSS",
                                             "/assets/with space.json", "/favicon.svg", "/index.html"}));
  for (const auto& e : table) {
    SCOPED_TRACE(std::string(e.path));
    // The recorded original size goes in with the data. For empty.txt the result must hold a value
    // that is an empty body, which is different from a failure.
    auto body = shell::brotli_decompress(e.data, e.size, e.original_size);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, fixture(std::string(e.path)));
  }
  // Text compresses: the stored entry is not the plain file.
  const auto& doc = table.back();
  // The document is the last entry because "/index.html" sorts after "/assets/..." and
  // "/favicon.svg".
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(doc.data), doc.size), fixture("/index.html"));
}

TEST(AssetTable, ServesEntriesWithTheTypeOfTheirExtensionAndFallsBackToTheDocument) {
  struct Case {
    std::string request;
    std::string served;
    std::string type;
  };
  // Query and fragment are dropped and %20 is decoded before the lookup. Letter case is ignored
  // for the type (".CSS" gives text/css) but not for the path, so "/INDEX.HTML" is a miss that
  // falls back to the document.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-AbC123.js", "/assets/index-AbC123.js", "text/javascript"},
      {"/assets/index-AbC123.js?v=1#x", "/assets/index-AbC123.js", "text/javascript"},
      {"/assets/index-Xy.CSS", "/assets/index-Xy.CSS", "text/css"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/assets/with%20space.json", "/assets/with space.json", "application/json"},
      {"/assets/deep/blob.bin", "/assets/deep/blob.bin", "application/octet-stream"},
      {"/assets/deep/empty.txt", "/assets/deep/empty.txt", "text/plain"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/projects/42", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = shell::serve_asset(shell::test_assets(), c.request);
    ASSERT_TRUE(served.has_value()) << served.error().full();
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->content_type, c.type);
    // The body is compared with the file that was served, not the one requested, so a fallback
    // must carry the document's content.
    EXPECT_EQ(served->body, fixture(c.served));
  }
}

TEST(AssetTable, ContentTypes) {
  // The extension comes from the last path segment: the dot in "/dir.d/noext" does not count.
  // Unknown or absent extensions give the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},
      {"/a.mjs", "text/javascript"},
      {"/a.PNG", "image/png"},
      {"/a.woff2", "font/woff2"},
      {"/a.ico", "image/x-icon"},
      {"/a.map", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(AssetTable, BrokenEntriesAndAMissingDocumentFail) {
  const unsigned char junk[] = {1, 2, 3, 4};
  const shell::AssetEntry no_doc[] = {{"/a.js", junk, sizeof junk, 4}};
  EXPECT_FALSE(shell::serve_asset(no_doc, "/a.js").has_value());   // does not decompress
  EXPECT_FALSE(shell::serve_asset(no_doc, "/other").has_value());  // no document
  // An entry whose stream is longer than its recorded size is refused, not truncated.
  const auto& real = shell::test_assets()[2];
  // Index 2 is "/assets/index-AbC123.js" in the sorted table. It must not be an empty file, or
  // taking one from its size would wrap round. Its stream is intact, so the size is the one thing
  // wrong with this entry.
  const shell::AssetEntry short_size[] = {{"/index.html", real.data, real.size, real.original_size - 1}};
  EXPECT_FALSE(shell::serve_asset(short_size, "/index.html").has_value());
}

}  // namespace
