/*
 * Percent-encodes text byte by byte into one URL path segment.
 */
#include "runtime/url_path.hpp"

namespace runtime::url {

std::string encode_path_segment(std::string_view text, DotSegments dots) {
  if (dots == DotSegments::escape && (text == "." || text == "..")) return text.size() == 1 ? "%2E" : "%2E%2E";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and index outside hex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High nibble first: '/' is 0x2F and becomes %2F.
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace runtime::url
