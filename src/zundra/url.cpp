// Base URL checks. The host is parsed the way browsers parse it (domain names lower-cased and in
// their ASCII form, the short and hexadecimal IPv4 forms expanded, IPv6 compressed), so that
// "http only for loopback" cannot be dodged by another spelling of the same host.
#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/text.hpp"
#include "runtime/utf8.hpp"
#include "zundra/zundra.hpp"

namespace zundra {

namespace {

// normalize_base_url tests for these four messages in the order they stand here, so a URL with
// several problems reports the first that applies.
constexpr std::string_view kInvalid = "Zundra URL is invalid";
constexpr std::string_view kCredentials = "Zundra URL must not contain credentials";
constexpr std::string_view kNotOrigin = "Zundra URL must be an origin without a path, query, or fragment";
constexpr std::string_view kHttps = "Zundra URL must use HTTPS (HTTP is allowed only for localhost)";

// These helpers compare ASCII ranges directly, so unlike the <cctype> functions they do not depend
// on the locale and accept negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first. For 'F' this gives 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Serves two purposes: parse_url drops a port equal to the scheme's default, and is_special treats
// a scheme with a default port as special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" is special but has no default port, hence the separate test.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// The stricter set for special hosts, applied after percent decoding. Decoding runs once, so
// "%2541" becomes "%41" and the remaining '%' gets the host refused.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged, so "%2" stays "%2".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero. A plain "0" has one character and is
  // read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    // The cap lies above the largest limit parse_ipv4 tests, 2^32, so a capped value is still
    // refused. It also keeps the next multiplication by 16 far from overflowing 64 bits.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already too large
  }
  return v;
}

// Decides whether parse_host treats a name as IPv4. Only the last label counts, ignoring one
// trailing dot: "example.com" is a domain, while "foo.0x1" goes to parse_ipv4 and fails there
// because "foo" is not a number.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed. An empty part elsewhere, as in "1..2", fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave. For "127.1" there are two parts, so the
  // limit is 1 << 24, and the address is 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  // Beyond refusing zone ids, this keeps out NUL bytes, which would cut the text short in the
  // c_str() call below.
  for (char c : text)
    if (!(is_hex(c) || c == ':' || c == '.')) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces (the first of equal ones) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. In 1:0:0:2:0:0:0:3 the later run of
    // three wins, giving "[1:0:0:2::3]".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After another piece one ":" is already written, so a single one completes the "::". At the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A special URL's host, serialized; none when it does not parse.
std::optional<std::string> parse_host(std::string_view input) {
  // A bracketed host must be IPv6 and skips all the domain steps below.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded = percent_decode(input);
  bool ascii = true;
  for (unsigned char c : decoded) ascii = ascii && c < 0x80;
  std::string domain;
  if (ascii) {
    for (char c : decoded) domain += lower(c);
  }
  bool punycode = false;
  if (ascii) {
    // Labels already in the ASCII-compatible form are checked by the IDNA code too.
    std::size_t start = 0;
    // A trailing dot makes start equal to the size, which compare still accepts. The next round
    // sets start past the end and stops the loop.
    while (start <= domain.size()) {
      std::size_t dot = domain.find('.', start);
      if (dot == std::string::npos) dot = domain.size();
      if (domain.compare(start, 4, "xn--") == 0) punycode = true;
      start = dot + 1;
    }
  }
  if (!ascii || punycode) {
    if (!runtime::utf8::valid(decoded)) return std::nullopt;
    char* out = nullptr;
    // The nontransitional mode keeps characters such as "ß" distinct, so "faß.de" becomes
    // "xn--fa-hia.de" and not "fass.de".
    const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) {
      if (out) idn2_free(out);
      return std::nullopt;
    }
    domain = out;
    idn2_free(out);
    for (auto& c : domain) c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  // The final ASCII form is tested, not the input, so a '/' that was written as "%2F" is caught as
  // well.
  for (unsigned char c : domain)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// What parse_url hands to normalize_base_url. The host is already serialized, with brackets for
// IPv6, and port is empty when none was given or it is the scheme's default.
struct Parsed {
  std::string scheme;
  bool credentials = false;
  std::string host;
  std::optional<std::uint16_t> port;
  bool query_or_fragment = false;
  bool path_is_root = true;  // the path is empty or "/"
};

// Whether a special URL's path (text after the host, up to "?" or "#") serializes as "/" or
// nothing, once "." and ".." segments are resolved as browsers do.
bool special_path_is_root(std::string_view path) {
  if (path.empty()) return true;
  std::vector<std::string> segments;
  std::size_t i = 0;
  // The leading "/" (or "\") starts the path; without one the path still starts there.
  if (path[0] == '/' || path[0] == '\\') i = 1;
  std::string buffer;
  for (;; ++i) {
    const bool end = i >= path.size();
    const char c = end ? '\0' : path[i];
    if (end || c == '/' || c == '\\') {
      std::string low;
      for (char b : buffer) low += lower(b);
      // The percent-encoded spellings count as dots too, so "/a/%2E%2e" is handled like "/a/..".
      const bool dotdot = low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
      const bool dot = low == "." || low == "%2e";
      if (dotdot) {
        if (!segments.empty()) segments.pop_back();
        // A path ending in a dot segment keeps an empty last segment, as if it ended in "/". For
        // "/a/..", "a" is popped and "" added, which counts as root. For "//" two empty segments
        // remain, which does not.
        if (end) segments.emplace_back();
      } else if (dot) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      buffer += c;
    }
  }
  return segments.empty() || (segments.size() == 1 && segments[0].empty());
}

std::optional<std::uint16_t> parse_port(std::string_view s, bool& ok) {
  ok = true;
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) {
      ok = false;
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next step and cannot overflow
    // however long the text is.
    if (v > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<Parsed> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and blanks go, tabs and line ends anywhere too.
  std::size_t a = 0, b = raw.size();
  while (a < b && static_cast<unsigned char>(raw[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(raw[b - 1]) <= 0x20) --b;
  std::string input;
  for (char c : raw.substr(a, b - a))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Parsed out;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    out.scheme += lower(input[i++]);
  // A scheme is required: "example.com" has no ":" and fails here. "localhost:8080" does parse,
  // with scheme "localhost" and path "8080", and is later refused as not being an origin.
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special(out.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (special && out.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (out.scheme != "file") {
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        std::string_view pass = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
        out.credentials = !user.empty() || !pass.empty();
        if (authority.empty()) return std::nullopt;
      }
    }
    // The port follows the last ":" outside brackets.
    std::string_view host_text = authority, port_text;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        // The scan stops at the first ":" outside brackets and leaves the rest to parse_port.
        // "h:1:2" gives the port text "1:2", which is refused.
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
    if (out.scheme == "file") {
      if (!port_text.empty() || authority.find(':') != std::string_view::npos) return std::nullopt;
      if (!host_text.empty()) {
        auto host = parse_host(host_text);
        if (!host) return std::nullopt;
        out.host = *host == "localhost" ? "" : *host;
      }
    } else if (special) {
      if (host_text.empty()) return std::nullopt;
      auto host = parse_host(host_text);
      if (!host) return std::nullopt;
      out.host = *host;
    } else {
      // Hosts of non-special schemes are only screened and kept as written, with no decoding or
      // lower-casing. normalize_base_url accepts none of these schemes.
      for (unsigned char c : host_text)
        if (forbidden_host_char(c) && c != '[' && c != ']') return std::nullopt;
      out.host = std::string(host_text);
    }
    bool port_ok = true;
    auto port = parse_port(port_text, port_ok);
    if (!port_ok) return std::nullopt;
    if (port && port != default_port(out.scheme)) out.port = port;
  }

  const std::size_t qf = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, qf);
  // A bare "?" or "#" with nothing after it also counts.
  out.query_or_fragment = qf != std::string_view::npos;
  if (special) out.path_is_root = special_path_is_root(path);
  else out.path_is_root = path.empty() || path == "/";
  return out;
}

}  // namespace

runtime::Result<std::string> normalize_base_url(std::string_view text) {
  auto parsed = parse_url(runtime::text::trim(text));
  if (!parsed) return runtime::fail(std::string(kInvalid));
  if (parsed->credentials) return runtime::fail(std::string(kCredentials));
  if (parsed->query_or_fragment || !parsed->path_is_root) return runtime::fail(std::string(kNotOrigin));
  const std::string& host = parsed->host;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (!(parsed->scheme == "https" || (parsed->scheme == "http" && loopback))) return runtime::fail(std::string(kHttps));
  std::string out = parsed->scheme + "://" + host;
  if (parsed->port) out += fmt::format(":{}", *parsed->port);
  return out;
}

}  // namespace zundra
