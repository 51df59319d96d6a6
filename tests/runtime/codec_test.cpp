// The codecs the modules share: SHA-256 and hex, Base64, URL path segments.
#include "runtime/base64.hpp"
#include "runtime/digest.hpp"
#include "runtime/url_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using runtime::url::DotSegments;

TEST(Digest, Sha256KnownValuesWholeAndStreamed) {
  EXPECT_EQ(runtime::digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(runtime::digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Pieces of every size give the digest of the whole.
  std::string all;
  // Multiplying by 7 and keeping the low byte runs through all 256 byte values, zero included,
  // before repeating.
  for (int i = 0; i < 3000; ++i) all += static_cast<char>(i * 7);
  runtime::digest::Sha256 streamed;
  ASSERT_TRUE(streamed.ok());
  // Piece sizes grow 1, 2, 3 and so on; at moves by the old n before n grows. After 76 pieces 2926
  // bytes are consumed, and substr cuts the 77th to the remaining 74.
  for (std::size_t at = 0, n = 1; at < all.size(); at += n, ++n) streamed.update(std::string_view(all).substr(at, n));
  EXPECT_EQ(streamed.finish(), runtime::digest::sha256_hex(all));
}

TEST(Digest, HexIsLowerCaseTwoCharactersAByte) {
  EXPECT_EQ(runtime::digest::hex(""), "");
  // The explicit length is needed because the literal begins with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(runtime::digest::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(runtime::digest::hex("RIFF"), "52494646");
}

TEST(Base64, IsStrictAndRoundTrips) {
  EXPECT_EQ(runtime::base64::decode(""), std::string());
  EXPECT_EQ(runtime::base64::decode("aGk="), "hi");
  EXPECT_EQ(runtime::base64::decode("aGkh"), "hi!");
  EXPECT_EQ(runtime::base64::decode("aA=="), "h");
  // In "aB==" the four bits left over after the first byte are 0001, not zero; accepting it would
  // give "h" a second spelling beside "aA==".
  for (const char* bad : {"aGk", "aGk=\n", "aG k", "a===", "aG=k", "=aGk", "aGk-", "aB==", "data:aGk=", "aGk=aGk="})
    EXPECT_FALSE(runtime::base64::decode(bad)) << bad;
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  // Lengths 256 down to 252 cover every remainder modulo 3, and so endings with no, one and two
  // padding characters.
  for (std::size_t n = 0; n < 5; ++n)
    EXPECT_EQ(runtime::base64::decode(runtime::base64::encode(all.substr(n))), all.substr(n));
  EXPECT_EQ(runtime::base64::encode("hi"), "aGk=");
}

TEST(Base64, UrlFormsPaddedOrNotButCanonical) {
  // "-_8" holds the values 62, 63 and 60, whose bits give FB FF with two zero bits left over.
  const std::pair<std::string, std::string> good[] = {{"", ""},    {"aGk", "hi"}, {"aGk=", "hi"},
                                                      {"aA", "h"}, {"aA==", "h"}, {"-_8", "\xFB\xFF"}};
  for (const auto& [in, out] : good) EXPECT_EQ(runtime::base64::decode_url(in), out) << in;
  // Padding may be left out entirely but not in part: "aA" and "aA==" decode, "aA=" does not.
  for (const char* bad : {"a", "aGk==", "aA=", "aA===", "aG=k", "+A", "/A", "aB", "aGk=\n"})
    EXPECT_FALSE(runtime::base64::decode_url(bad)) << bad;
}

TEST(UrlPath, SegmentTable) {
  // The kept column is the result of the default call, escaped that of DotSegments::escape. An
  // input such as "../a b/c?d#e" is the same in both, since its slashes become %2F and it stays
  // one longer segment.
  struct Case {
    std::string in, kept, escaped;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b/c\xC3\xA9-._~Z9", "a%20b%2Fc%C3%A9-._~Z9", "a%20b%2Fc%C3%A9-._~Z9"},
      {"../a b/c?d#e", "..%2Fa%20b%2Fc%3Fd%23e", "..%2Fa%20b%2Fc%3Fd%23e"},
      {"\xC3\xA9?#%", "%C3%A9%3F%23%25", "%C3%A9%3F%23%25"},
      {std::string("\x00\x7f", 2), "%00%7F", "%00%7F"},
      // The one difference: a segment of only one or two dots.
      {".", ".", "%2E"},
      {"..", "..", "%2E%2E"},
      {"...", "...", "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::url::encode_path_segment(c.in), c.kept) << c.in;
    EXPECT_EQ(runtime::url::encode_path_segment(c.in, DotSegments::escape), c.escaped) << c.in;
  }
}

}  // namespace
