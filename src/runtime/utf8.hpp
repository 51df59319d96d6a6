// UTF-8 checks shared by the JSON writer and the binary frame readers.
//
// The rules are the strict ones: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. A bad sequence is measured the way the error texts of the relay protocol describe it:
// the number of bytes that form the invalid part (1 to 3), or "incomplete" when the text ends inside
// a sequence that was valid so far.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace runtime::utf8 {

// Outcome of reading one sequence that starts with a byte >= 0x80.
struct Step {
  enum Kind { valid, invalid, incomplete } kind;
  std::size_t length;  // valid: bytes of the character; invalid: bytes of the bad part; else 0
};

// Reads the sequence at `s[i]` (which must be >= 0x80).
inline Step step(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char first = byte(i);
  const std::size_t n = s.size();
  std::size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return {Step::invalid, 1};

  if (i + 1 >= n) return {Step::incomplete, 0};
  const unsigned char second = byte(i + 1);
  bool second_ok = cont(second);
  if (width == 3) {
    if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
    else if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
  } else if (width == 4) {
    if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
    else if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
  }
  if (!second_ok) return {Step::invalid, 1};
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {Step::incomplete, 0};
    if (!cont(byte(i + k))) return {Step::invalid, k};
  }
  return {Step::valid, width};
}

// The first problem of a text, if any.
struct Problem {
  std::size_t index;  // where the bad sequence starts
  Step step;          // invalid (with its length) or incomplete
};

// Whether `s` is entirely valid UTF-8; on failure `problem` (when given) tells where and why.
inline bool valid(std::string_view s, Problem* problem = nullptr) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(s, i);
    if (st.kind != Step::valid) {
      if (problem) *problem = {i, st};
      return false;
    }
    i += st.length;
  }
  return true;
}

// The text with every invalid part, and an incomplete end, replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const Step st = step(s, i);
    if (st.kind == Step::valid) {
      out.append(s.substr(i, st.length));
      i += st.length;
    } else {
      out += "\xEF\xBF\xBD";
      i = st.kind == Step::invalid ? i + st.length : s.size();
    }
  }
  return out;
}

// The first `n` characters of valid UTF-8 text (all of it when it has fewer).
inline std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace runtime::utf8
