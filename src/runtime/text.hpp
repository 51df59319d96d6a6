// Text helpers shared by every module: trimming by the Unicode White_Space set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime::text {

// Whether the UTF-8 sequence starting at s[i] is a Unicode White_Space character; sets `len` to its
// length in bytes when it is.
inline bool white_space_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c0 = b(i);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) {
    len = 1;
    return true;
  }
  if (c0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) {  // U+0085, U+00A0
    len = 2;
    return true;
  }
  if (c0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) {  // U+1680
    len = 3;
    return true;
  }
  if (c0 == 0xE2) {
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    bool ws = (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 ||
                              c2 == 0xAF)) ||  // U+2000..200A, 2028, 2029, 202F
              (c1 == 0x81 && c2 == 0x9F);      // U+205F
    if (ws) {
      len = 3;
      return true;
    }
  }
  if (c0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) {  // U+3000
    len = 3;
    return true;
  }
  return false;
}

// `s` without Unicode white space at either end. Works on UTF-8; other bytes are kept.
inline std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0, len = 0;
  while (start < s.size() && white_space_at(s, start, len)) start += len;
  std::size_t end = s.size();
  // Walk back over whole characters: find the start of the last character and test it.
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 3) --k;
    if (white_space_at(s, k, len) && k + len == end) {
      end = k;
      continue;
    }
    break;
  }
  return s.substr(start, end - start);
}

inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// The pieces of `s` between runs of Unicode white space (none for a blank text).
inline std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, len = 0, start = std::string_view::npos;
  while (i < s.size()) {
    if (white_space_at(s, i, len)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += len;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}


}  // namespace runtime::text
