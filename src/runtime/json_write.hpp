// The program's JSON writers: compact text for the wire and indented text for files.
//
// One `Writer` appends JSON text to a caller's string, token by token, so typed records are written
// straight into their buffer without building a tree. Free-form values (`nlohmann::json`) are
// written by the same rules.
//
// Rules, the same in both styles:
// - Strings: `"` and `\` are escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f
//   \r; every other byte below 0x20 as \u00xx (lower-case hex). Nothing else is escaped: "/", 0x7F
//   and non-ASCII text are written as their UTF-8 bytes. Bytes that are not valid UTF-8 (a
//   std::string may hold anything) are written as U+FFFD, one per bad sequence, so the output is
//   always valid UTF-8 (a WebSocket text message must be). runtime/utf8.hpp has the same check and
//   replacement for other uses.
// - Integers: plain decimal.
// - f64 (and f32): the shortest decimal text that reads back as the same value (std::to_chars); an
//   integral value gets ".0" appended ("2.0", "-0.0") so that a reader keeps it a floating-point
//   number when it is passed on. NaN and infinities are written as null.
// - Free-form objects: members in ascending byte order of their keys (nlohmann::json holds objects
//   as sorted maps). Integers keep their kind (signed/unsigned 64-bit). Written without recursion,
//   so nesting depth is not limited by the stack.
//
// Compact style: no whitespace at all. Indented style: two blanks per level, "\n" line ends, ": "
// after a key, "{}" and "[]" for empty containers, no line end after the last closing bracket.
//
// Writing a record: its field list (runtime::json::Record, which reads by the same list) writes it
// when the record's namespace declares, for argument-dependent lookup,
//     const runtime::json::Record<MyRecord>& json_record(std::type_identity<MyRecord>);
// (the header that declares it includes runtime/json_read.hpp). A record whose written form is its
// own instead gives its type a free function found by argument-dependent lookup,
//     void write_json(runtime::json::Writer& w, const MyRecord& r) {
//       w.begin_object();
//       w.member("name", r.name);                 // always written
//       w.member_if("label", r.label);            // std::optional: left out when absent
//       w.member_unless_empty("plugins", r.plugins);  // list: left out when empty
//       w.end_object();
//     }
// Either way `w.write(record)`, `w.member("key", record)`, lists and optionals of it all work. Enumerations
// are records too: their write_json writes a string.
//
// The writer does not check that tokens form valid JSON (a key outside an object, a missing value);
// writing them in a valid order is the caller's job. The result is meaningful once every opened
// container is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_traits.hpp"

namespace runtime::json {

enum class Style { compact, indented };

class Writer {
public:
  // Appends to `out` (which is not cleared).
  explicit Writer(std::string& out, Style style = Style::compact) noexcept
      : out_(out), indented_(style == Style::indented) {}

  // Scalars.
  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void f64(double v);
  void f32(float v);  // shortest text for the single-precision value
  void string(std::string_view v);
  // A free-form value.
  void value(const nlohmann::json& v);

  // Containers. Inside an object, call key() before each value.
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  // The same for a key whose text is ready: `k` quoted and escaped by append_string, then ':'
  // (what a record table keeps for each of its fields, so that no key is escaped again).
  void prepared_key(std::string_view quoted_colon);

  // Writes any supported value: bool, integers, float/double, strings, nlohmann::json,
  // std::optional (null when absent), std::vector/std::span (an array), and any type with an
  // ADL-found write_json(Writer&, const T&).
  template <class T>
  void write(const T& v);

  // key(k) then write(v).
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    write(v);
  }
  // Left out entirely when `v` is absent; a present value is written (a non-finite f64 as null).
  template <class T>
  void member_if(std::string_view k, const std::optional<T>& v) {
    if (v) member(k, *v);
  }
  // Left out entirely when the list is empty.
  template <class T>
  void member_unless_empty(std::string_view k, const std::vector<T>& v) {
    if (!v.empty()) member(k, v);
  }

  std::string& out() noexcept { return out_; }

private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string& out_;
  bool indented_;
  bool after_key_ = false;  // a key was written; its value follows
  bool has_entry_ = false;  // the current container already holds an entry
  std::size_t depth_ = 0;
};

// Low-level appenders (no separators, no state): a quoted, escaped string; an f64 by the rules
// above (null when not finite).
void append_string(std::string& out, std::string_view s);
void append_f64(std::string& out, double v);

// Whole texts.
std::string compact(const nlohmann::json& v);
std::string indented(const nlohmann::json& v);

template <class T>
std::string compact_text(const T& v, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  w.write(v);
  return out;
}
template <class T>
std::string indented_text(const T& v) {
  std::string out;
  Writer w(out, Style::indented);
  w.write(v);
  return out;
}

namespace detail {
using traits::is_optional;
using traits::is_span;
using traits::is_vector;
}  // namespace detail

// Whether Writer::write takes a T.
template <class T>
constexpr bool writable() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, nlohmann::json> ||
                std::is_convertible_v<const U&, std::string_view> || std::is_same_v<U, double> ||
                std::is_same_v<U, float>) {
    return true;
  } else if constexpr (std::is_same_v<U, char>) {
    return false;
  } else if constexpr (std::is_integral_v<U>) {
    return true;
  } else if constexpr (detail::is_optional<U>::value || detail::is_vector<U>::value || detail::is_span<U>::value) {
    return writable<typename U::value_type>();
  } else {
    return requires(Writer & w, const U& v) { json_record(std::type_identity<U>{}); }
    || requires(Writer & w, const U& v) { write_json(w, v); };
  }
}

template <class T>
void Writer::write(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    boolean(v);
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    value(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(!std::is_same_v<U, char>, "write a char as a string");
  } else if constexpr (std::unsigned_integral<U>) {
    unsigned_integer(v);
  } else if constexpr (std::signed_integral<U>) {
    signed_integer(v);
  } else if constexpr (std::is_same_v<U, double>) {
    f64(v);
  } else if constexpr (std::is_same_v<U, float>) {
    f32(v);
  } else if constexpr (detail::is_optional<U>::value) {
    if (v) write(*v);
    else null();
  } else if constexpr (detail::is_vector<U>::value || detail::is_span<U>::value) {
    begin_array();
    for (const auto& item : v) write(item);
    end_array();
  } else if constexpr (requires { json_record(std::type_identity<U>{}); }) {
    json_record(std::type_identity<U>{}).write(*this, v);
  } else {
    write_json(*this, v);
  }
}

}  // namespace runtime::json
