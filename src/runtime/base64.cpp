/*
 * Converts bytes to padded base64 text and back, and also reads the URL-safe alphabet with or
 * without padding. The standard decoder works on groups of four characters and reports the offset
 * of a bad one, while the URL-safe one streams bits through an accumulator and answers failure
 * with an empty optional. Both share one character lookup and refuse nonzero leftover bits.
 */
#include "runtime/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace runtime::base64 {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of `c` in the alphabet whose last two characters are `c62` and `c63`; -1 outside it.
int sextet(char c, char c62 = '+', char c63 = '/') {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}
}  // namespace

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        // Padding only at the very end, and nothing but padding after it.
        if (k == 2 && text[i + 3] != '=') return fail(fmt::format("invalid padding at offset {}", i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      // A '=' outside the last two places of the final group ends up here and fails as an invalid
      // byte, as do blanks and line breaks.
      v[k] = sextet(c);
      if (v[k] < 0) return fail(fmt::format("invalid byte {}, offset {}", static_cast<unsigned char>(c), i + k));
    }
    // "QQ==" gives the values 16, 16, 0, 0, so 0x410000 and the single byte 0x41. "QR==" gives
    // 0x411000, whose low 16 bits are not zero, so it fails at offset 1.
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding cuts off must be zero, so each text has one decoding.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF)))
      return fail(fmt::format("invalid last symbol at offset {}", i + 3 - pad));
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts, a negative char would sign-extend over its neighbours' bits.
    const std::uint32_t b = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(b >> 18) & 63];
    out += kAlphabet[(b >> 12) & 63];
    out += kAlphabet[(b >> 6) & 63];
    out += kAlphabet[b & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "="; the unfilled low
    // bits stay zero, as decode requires.
    std::uint32_t b = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) b |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(b >> 18) & 63];
    out += kAlphabet[(b >> 12) & 63];
    out += rest == 2 ? kAlphabet[(b >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Unpadded text of the URL-safe alphabet; the last character's unused bits must be zero.
std::optional<std::string> decode_unpadded(std::string_view s) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = sextet(c, '-', '_');
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top: at most the low 12 are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decode_url(std::string_view s) {
  // Empty input succeeds here with an empty string; padded text fails on its '=' and goes on to
  // the checks below.
  if (auto d = decode_unpadded(s)) return d;
  // Canonical padding: whole quads, "=" only at the end and only as many as needed.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad == 0) return std::nullopt;
  std::string_view body = s.substr(0, s.size() - pad);
  // The count stops at two, so the third '=' of "Q===" is still in the body and is refused here.
  if (body.find('=') != std::string_view::npos) return std::nullopt;
  if ((body.size() % 4 == 2 && pad != 2) || (body.size() % 4 == 3 && pad != 1) || body.size() % 4 <= 1)
    return std::nullopt;
  return decode_unpadded(body);
}

}  // namespace runtime::base64
