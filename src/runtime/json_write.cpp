/*
 * Turns values into JSON text appended to one caller-owned string. Two flags carry the punctuation
 * from token to token: has_entry_ says a comma is due, and after_key_ says the next value stays on
 * its key's line without a comma. Scalars and opening brackets go through before_value, which
 * reads those flags, and then update has_entry_ for whatever follows. Free-form trees are walked
 * with an explicit stack and come out through the same token methods, so both routes share one set
 * of separators.
 */
#include "runtime/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "runtime/utf8.hpp"

namespace runtime::json {
namespace {

// 0: written as it is; 1: needs an escape; 2: starts a multi-byte sequence to check.
constexpr std::array<unsigned char, 256> make_classes() {
  // Value-initialised to 0, so bytes 0x20 to 0x7F other than the quote and the backslash stay in
  // the plain class.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClasses = make_classes();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char text[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(text, 6);
    }
  }
}

// Appends the digits of a floating-point text, adding ".0" when it would read as an integer. Only
// an integral value can come out without a '.' or an exponent, so only those are looked at.
template <class F>
void append_float_text(std::string& out, F v, const char* begin, const char* end) {
  out.append(begin, end);
  // Both callers rule out NaN and infinities first; "inf" would otherwise end up as "inf.0". 1.5
  // returns here, "2" goes on to become "2.0", and "1e+30" is left alone by the loop because of
  // its 'e'.
  if (std::floor(v) != v) return;
  for (const char* p = begin; p != end; ++p) {
    if (*p == '.' || *p == 'e') return;
  }
  out += ".0";
}

}  // namespace

// Plain bytes and valid sequences are only stepped over, then copied in one append when something
// has to be replaced. For a"b the quote at index 1 flushes a, adds the escape and sets run to 2;
// the final append adds b.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(data[i]);
    const unsigned char cls = kClasses[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const utf8::Step st = utf8::step(s, i);
      if (st.kind == utf8::Step::valid) {
        i += st.length;
        continue;
      }
      out.append(data + run, i - run);
      out += "\xEF\xBF\xBD";
      // An invalid step skips its own length and scanning resumes behind it. Any other kind takes
      // the rest of the text as one bad sequence; run is then n and the final append adds nothing.
      i = st.kind == utf8::Step::invalid ? i + st.length : n;
      run = i;
      continue;
    }
    out.append(data + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(data + run, n - run);
  out += '"';
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The longest shortest-form double has 24 characters, such as -1.7976931348623157e+308, so
  // to_chars cannot run out of room and its error code is not looked at.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  append_float_text(out, v, buf, r.ptr);
}

void Writer::newline() {
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_entry_) out_ += ',';
  // At depth 0 no line is started, so indented text begins with the root value itself.
  if (indented_ && depth_ > 0) newline();
}

void Writer::key(std::string_view k) {
  if (has_entry_) out_ += ',';
  if (indented_) {
    newline();
    append_string(out_, k);
    out_ += ": ";
  } else {
    append_string(out_, k);
    out_ += ':';
  }
  // Makes before_value skip the comma and newline for the value that follows. has_entry_ is left
  // for that value to set.
  after_key_ = true;
}

void Writer::prepared_key(std::string_view quoted_colon) {
  if (has_entry_) out_ += ',';
  if (indented_) {
    newline();
    out_ += quoted_colon;
    // The prepared text already ends in ':', so only the blank is added.
    out_ += ' ';
  } else {
    out_ += quoted_colon;
  }
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
  // Set after the value, because before_value would otherwise put a comma ahead of a container's
  // first entry.
  has_entry_ = true;
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  has_entry_ = true;
}

namespace {
template <class Int>
void append_integer(std::string& out, Int v) {
  // Both extremes, 18446744073709551615 and -9223372036854775808, take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  has_entry_ = true;
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  has_entry_ = true;
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  has_entry_ = true;
}

void Writer::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    char buf[32];
    // Converts the float itself: 0.1f gives 0.1, while widened to double it would give
    // 0.10000000149011612.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    append_float_text(out_, v, buf, r.ptr);
  }
  has_entry_ = true;
}

void Writer::string(std::string_view v) {
  before_value();
  append_string(out_, v);
  has_entry_ = true;
}

// before_value has to run before depth_ grows, so that the bracket is indented as an entry of the
// enclosing container.
void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  has_entry_ = false;
}

// Needs a matching open, since depth_ is unsigned. It drops first so that the bracket lines up
// with its opener's line. The outer has_entry_ needs no saving: the container just closed is
// itself an entry, so the flag is true.
void Writer::close(char bracket) {
  --depth_;
  if (indented_ && has_entry_) newline();
  out_ += bracket;
  has_entry_ = true;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// The frames hold iterators into `root`, which must not change meanwhile. For {"a":[1]} the object
// is pushed, key a is written and the array pushed; the next rounds write 1, close the array, then
// close the object.
void Writer::value(const nlohmann::json& root) {
  using json = nlohmann::json;
  // An explicit stack of open containers instead of recursion.
  struct Frame {
    const json::object_t* object;  // null for an array
    json::object_t::const_iterator member;
    json::array_t::const_iterator element, element_end;
  };
  std::vector<Frame> stack;

  // Writes a scalar, or opens a container and pushes it.
  const auto emit = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded: null(); break;
      case json::value_t::boolean: boolean(v.get_ref<const json::boolean_t&>()); break;
      case json::value_t::number_integer: signed_integer(v.get_ref<const json::number_integer_t&>()); break;
      case json::value_t::number_unsigned: unsigned_integer(v.get_ref<const json::number_unsigned_t&>()); break;
      case json::value_t::number_float: f64(v.get_ref<const json::number_float_t&>()); break;
      case json::value_t::string: string(v.get_ref<const json::string_t&>()); break;
      // Bytes 0x01 0xFF come out as [1,255]. The array is finished here, so no frame is pushed.
      case json::value_t::binary: {
        begin_array();
        for (const auto byte : v.get_ref<const json::binary_t&>()) unsigned_integer(byte);
        end_array();
        break;
      }
      case json::value_t::object: {
        const auto& object = v.get_ref<const json::object_t&>();
        begin_object();
        stack.push_back({&object, object.begin(), {}, {}});
        break;
      }
      case json::value_t::array: {
        const auto& array = v.get_ref<const json::array_t&>();
        begin_array();
        stack.push_back({nullptr, {}, array.begin(), array.end()});
        break;
      }
    }
  };

  emit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.object) {
      if (top.member == top.object->end()) {
        stack.pop_back();
        end_object();
        continue;
      }
      // The iterator moves on before emit, whose push may reallocate the stack. k and v refer to
      // the map's own entry and stay valid.
      const auto& [k, v] = *top.member++;
      key(k);
      emit(v);  // may push: `top` is not used after this
    } else {
      if (top.element == top.element_end) {
        stack.pop_back();
        end_array();
        continue;
      }
      const json& v = *top.element++;
      emit(v);
    }
  }
}

std::string compact(const nlohmann::json& v) { return compact_text(v); }

std::string indented(const nlohmann::json& v) { return indented_text(v); }

}  // namespace runtime::json
