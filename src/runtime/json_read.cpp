#include "runtime/json_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <version>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace runtime::json {

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An input iterator over the text that publishes how far the parser has read, so that the SAX
// events can be given positions (nlohmann's SAX interface does not pass them).
class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** sink) noexcept : p_(p), sink_(sink) {}
  const char& operator*() const noexcept { return *p_; }
  CountingIterator& operator++() noexcept {
    ++p_;
    *sink_ = p_;
    return *this;
  }
  CountingIterator operator++(int) noexcept {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) noexcept { return a.p_ == b.p_; }

private:
  const char* p_ = nullptr;
  const char** sink_ = nullptr;
};

std::string format_double(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The error text of nlohmann's exception without its "[json.exception...] parse error at ...: ".
std::string nlohmann_text(const nlohmann::detail::exception& ex) {
  std::string_view w = ex.what();
  if (auto close = w.find("] "); close != std::string_view::npos) {
    auto colon = w.find(": ", close);
    if (colon != std::string_view::npos) w.remove_prefix(colon + 2);
  }
  std::string out;
  out.reserve(w.size());
  for (char c : w) out.push_back(static_cast<unsigned char>(c) >= 0x80 ? '?' : c);
  // nlohmann quotes the whole token read so far ("last read: '...'"), which may be long.
  constexpr std::size_t limit = 200;
  if (out.size() > limit) {
    out.resize(limit);
    out += "...";
  }
  return out;
}

// What both SAX handlers share: positions, the depth limit, the error. The open containers are
// kept in fixed arrays (the depth limit bounds them): a small message then parses without a
// single allocation of the handler's own.
class HandlerBase {
public:
  // The value types the SAX parser hands to both handlers.
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;
  explicit HandlerBase(std::string_view text) : text_(text), begin_(text.data()), cur_(text.data()) {}

  const char** sink() noexcept { return &cur_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
  // The offset just after a number token: the lexer has read one character past it unless it
  // met the end of the text (a JSON number always ends in a digit).
  std::size_t number_end() const noexcept {
    const std::size_t o = offset();
    if (o > 0 && !is_digit(text_[o - 1])) return o - 1;
    return o;
  }

  bool open(bool object) {
    if (depth_ >= max_depth) {
      error_ = Context(text_).error_at(offset(), "recursion limit exceeded");
      error_offset_ = offset();
      return false;
    }
    open_[depth_++] = object;
    return true;
  }
  void close() {
    --depth_;
    if (depth_ == 0) value_end_ = offset();
  }
  void scalar_done(std::size_t end) {
    if (depth_ == 0) value_end_ = end;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    const Context cx(text_);
    const std::size_t o = std::min(offset(), text_.size());
    error_offset_ = o;
    std::string message = nlohmann_text(ex);
    if (o >= text_.size()) {
      if (!last_token.empty() && last_token.front() == '"' &&
          message.find("missing closing quote") != std::string::npos) {
        error_ = cx.error_at(o, "EOF while parsing a string");
        return false;
      }
      if (message.find("unexpected end of input") != std::string::npos) {
        std::size_t i = text_.size();
        while (i > 0 && is_ws(text_[i - 1])) --i;
        const char last = i > 0 ? text_[i - 1] : '\0';
        const char* what = "EOF while parsing a value";
        if (depth_ > 0 && last != ',' && last != ':') {
          what = open_[depth_ - 1] ? "EOF while parsing an object" : "EOF while parsing a list";
        }
        error_ = cx.error_at(o, what);
        return false;
      }
    }
    error_ = cx.error_at(o, message);
    return false;
  }

  std::optional<Error>& error() noexcept { return error_; }
  std::size_t error_offset() const noexcept { return error_offset_; }
  std::size_t value_end() const noexcept { return value_end_; }

protected:
  void restart_base() noexcept {
    cur_ = begin_;
    depth_ = 0;
    error_.reset();
    error_offset_ = 0;
    value_end_ = 0;
  }

  std::string_view text_;
  const char* begin_;
  const char* cur_;
  std::size_t depth_ = 0;
  std::array<bool, max_depth> open_;  // the open containers, innermost last; true for an object
  std::optional<Error> error_;
  std::size_t error_offset_ = 0;
  std::size_t value_end_ = 0;
};

// Builds one nlohmann::json from SAX events (below a given root). Objects are sorted maps: a
// repeated key's last value wins. Depth and positions are the handler's business.
class FreeFormBuilder {
public:
  void start(nlohmann::json& root) noexcept {
    stack_[0] = &root;
    n_ = 1;
  }
  bool active() const noexcept { return n_ > 0; }
  void reset() noexcept { n_ = 0; }
  void key(const std::string& k) { key_ = k; }
  void take_key(std::string& k) noexcept { key_ = std::move(k); }
  template <class T>
  void scalar(T&& v) {
    insert(nlohmann::json(std::forward<T>(v)));
  }
  void open(nlohmann::json::value_t t) { stack_[n_++] = insert(nlohmann::json(t)); }
  // Ends the innermost container; false when that was the root.
  bool close() noexcept { return --n_ > 0; }

private:
  nlohmann::json* insert(nlohmann::json&& v) {
    nlohmann::json* top = stack_[n_ - 1];
    if (top->is_array()) {
      auto& a = top->get_ref<nlohmann::json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    nlohmann::json& slot = top->get_ref<nlohmann::json::object_t&>()[std::move(key_)];
    slot = std::move(v);
    return &slot;
  }

  std::array<nlohmann::json*, max_depth + 1> stack_;
  std::size_t n_ = 0;
  std::string key_;
};

// Builds the ordered value; the values its Shape marks free-form are built by a FreeFormBuilder
// instead, in the same pass.
class OrderedHandler : public HandlerBase {
public:
  OrderedHandler(std::string_view text, const Shape* shape) : HandlerBase(text), root_shape_(shape) {
    root_.set_position(Document::npos, Document::npos);
  }
  // Back to the state before the first event (for a second read of the same text).
  void restart() {
    restart_base();
    root_ = Value();
    root_.set_position(Document::npos, Document::npos);
    frames_n_ = 0;
    member_shape_ = nullptr;
    member_tag_ = false;
    free_.reset();
    free_root_ = nullptr;
  }

  bool null() {
    if (free_.active()) return free_.scalar(nullptr), true;
    Value& v = *slot().value;
    v.set_null();
    return placed(v, offset());
  }
  bool boolean(bool b) {
    if (free_.active()) return free_.scalar(b), true;
    Value& v = *slot().value;
    v.set_bool(b);
    return placed(v, offset());
  }
  bool number_integer(number_integer_t n) {
    if (free_.active()) return free_.scalar(n), true;
    Value& v = *slot().value;
    v.set_signed(n);
    return placed(v, number_end());
  }
  bool number_unsigned(number_unsigned_t n) {
    if (free_.active()) return free_.scalar(n), true;
    Value& v = *slot().value;
    v.set_unsigned(n);
    return placed(v, number_end());
  }
  bool number_float(number_float_t n, const string_t&) {
    if (free_.active()) return free_.scalar(n), true;
    Value& v = *slot().value;
    v.set_floating(n);
    return placed(v, number_end());
  }
  // Strings are copied, not moved: the lexer keeps its token buffer's capacity that way.
  bool string(string_t& s) { return put_string<false>(s); }
  // The same for a string the caller gives away.
  bool take_string(std::string& s) { return put_string<true>(s); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!open(true)) return false;
    if (free_.active()) return free_.open(nlohmann::json::value_t::object), true;
    const Slot at = slot();
    if (at.shape && at.shape->free_form) return start_free(*at.value, nlohmann::json::value_t::object);
    // Room for the members of a typical record at once, instead of growing 1, 2, 4, 8.
    at.value->set_object().reserve(8);
    return push(*at.value, at.shape);
  }
  bool key(string_t& k) { return put_key<false>(k); }
  bool take_key(std::string& k) { return put_key<true>(k); }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) {
    if (!open(false)) return false;
    if (free_.active()) return free_.open(nlohmann::json::value_t::array), true;
    const Slot at = slot();
    if (at.shape && at.shape->free_form) return start_free(*at.value, nlohmann::json::value_t::array);
    at.value->set_array();
    return push(*at.value, at.shape);
  }
  bool end_array() { return end_container(); }

  Value take_root() { return std::move(root_); }
  // After a failed parse: the containers still open have no end.
  void mark_open_containers() {
    for (std::size_t i = 0; i < frames_n_; ++i) {
      frames_[i].value->set_position(frames_[i].value->begin(), Document::npos);
    }
    if (free_root_ && free_.active()) free_root_->set_position(free_root_->begin(), Document::npos);
  }

private:
  struct Frame {
    Value* value;
    const Shape* shape;
  };
  // Where the next value goes, its shape, and the frame whose tag it is (a string there picks
  // the frame's shape).
  struct Slot {
    Value* value;
    const Shape* shape;
    Frame* tagged;
  };

  template <bool Move>
  bool put_string(std::string& s) {
    if (free_.active()) {
      if constexpr (Move) free_.scalar(std::move(s));
      else free_.scalar(s);
      return true;
    }
    const Slot at = slot();
    if constexpr (Move) at.value->set_string(std::move(s));
    else at.value->set_string(s);
    if (at.tagged) at.tagged->shape = at.tagged->shape->by_tag(at.value->as_string());
    return placed(*at.value, offset());
  }
  template <bool Move>
  bool put_key(std::string& k) {
    if (free_.active()) {
      if constexpr (Move) free_.take_key(k);
      else free_.key(k);
      return true;
    }
    // The member exists from its key on (a partial read sees a repeated key); its value is a
    // placeholder at npos until the value comes.
    Frame& f = frames_[frames_n_ - 1];
    Member& m = f.value->as_object().emplace_back();
    if constexpr (Move) m.key = std::move(k);
    else m.key = k;
    m.key_end = offset();
    m.value.set_position(Document::npos, Document::npos);
    member_shape_ = nullptr;
    member_tag_ = false;
    if (f.shape) {
      member_tag_ = f.shape->by_tag && m.key == f.shape->tag;
      member_shape_ = f.shape->member(m.key);
    }
    return true;
  }

  Slot slot() {
    if (frames_n_ == 0) return {&root_, root_shape_, nullptr};
    Frame& f = frames_[frames_n_ - 1];
    if (f.value->is_array()) {
      auto& a = f.value->as_array();
      const std::size_t index = a.size();
      Value& v = a.emplace_back();
      if (!f.shape) return {&v, nullptr, nullptr};
      const bool tag = index == 0 && f.shape->by_tag && !f.shape->tag.empty();
      return {&v, f.shape->element(index), tag ? &f : nullptr};
    }
    return {&f.value->as_object().back().value, member_shape_, member_tag_ ? &f : nullptr};
  }
  bool placed(Value& v, std::size_t end) {
    v.set_position(end, end);
    scalar_done(end);
    return true;
  }
  bool push(Value& v, const Shape* shape) {
    v.set_position(offset(), offset());
    frames_[frames_n_++] = {&v, shape};
    return true;
  }
  bool start_free(Value& v, nlohmann::json::value_t t) {
    free_.start(v.set_free_form(nlohmann::json(t)));
    v.set_position(offset(), offset());
    free_root_ = &v;
    return true;
  }
  bool end_container() {
    if (free_.active()) {
      if (!free_.close()) free_root_->set_position(free_root_->begin(), offset());
      close();
      return true;
    }
    Value& v = *frames_[--frames_n_].value;
    v.set_position(v.begin(), offset());
    close();
    return true;
  }

  const Shape* root_shape_;
  Value root_;
  std::array<Frame, max_depth> frames_;
  std::size_t frames_n_ = 0;
  const Shape* member_shape_ = nullptr;
  bool member_tag_ = false;
  FreeFormBuilder free_;
  Value* free_root_ = nullptr;
};

class FreeFormHandler : public HandlerBase {
public:
  using HandlerBase::HandlerBase;
  void restart() {
    restart_base();
    root_ = nlohmann::json();
    free_.reset();
  }

  bool null() { return place(nullptr, offset()); }
  bool boolean(bool b) { return place(b, offset()); }
  bool number_integer(number_integer_t v) { return place(v, number_end()); }
  bool number_unsigned(number_unsigned_t v) { return place(v, number_end()); }
  bool number_float(number_float_t v, const string_t&) { return place(v, number_end()); }
  bool string(string_t& s) { return place(s, offset()); }
  bool take_string(std::string& s) { return place(std::move(s), offset()); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return start(true); }
  bool key(string_t& k) {
    free_.key(k);
    return true;
  }
  bool take_key(std::string& k) {
    free_.take_key(k);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) { return start(false); }
  bool end_array() { return end_container(); }

  nlohmann::json take_root() { return std::move(root_); }

private:
  bool start(bool object) {
    if (!open(object)) return false;
    const auto t = object ? nlohmann::json::value_t::object : nlohmann::json::value_t::array;
    if (free_.active()) {
      free_.open(t);
    } else {
      root_ = nlohmann::json(t);
      free_.start(root_);
    }
    return true;
  }
  bool end_container() {
    free_.close();
    close();
    return true;
  }
  template <class T>
  bool place(T&& v, std::size_t end) {
    if (free_.active()) {
      free_.scalar(std::forward<T>(v));
    } else {
      root_ = nlohmann::json(std::forward<T>(v));
    }
    scalar_done(end);
    return true;
  }

  nlohmann::json root_;
  FreeFormBuilder free_;
};

// The length of the UTF-8 sequence at `p` (1 to 4), or 0 when it is not one the tokenizer takes:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* e) noexcept {
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return p + i < e && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a well-formed text straight from memory and gives the handler the events, at the offsets,
// that the tokenizer run below would give it: the tokenizer reads one character at a time through
// a counting iterator and is several times slower. At anything it cannot take for certain (any
// syntax fault, a handler that refuses an event, an integer beyond 64 bits, a number beyond a
// double's range) it stops and answers false; the caller then reads the text again with the
// tokenizer, which finds the exact error text and what a partial read keeps.
template <class Handler>
class DirectReader {
public:
  DirectReader(std::string_view text, Handler& h) noexcept
      : p_(text.data()), e_(text.data() + text.size()), h_(h), cur_(h.sink()) {}

  bool read() {
    skip_ws();
    return value();
  }

private:
  // The tokenizer's position after the token just read.
  void at(const char* q) noexcept { *cur_ = q; }
  void skip_ws() noexcept {
    while (p_ < e_ && is_ws(*p_)) ++p_;
  }
  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    at(p_);
    return true;
  }

  bool value() {
    if (p_ == e_) return false;
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"': {
        std::string s;
        if (!string(s)) return false;
        at(p_);
        return h_.take_string(s);
      }
      case 't': return literal("true") && h_.boolean(true);
      case 'f': return literal("false") && h_.boolean(false);
      case 'n': return literal("null") && h_.null();
      default: return number();
    }
  }

  bool object() {
    at(++p_);
    if (!h_.start_object(static_cast<std::size_t>(-1))) return false;
    skip_ws();
    if (p_ < e_ && *p_ == '}') {
      at(++p_);
      return h_.end_object();
    }
    for (;;) {
      if (p_ == e_ || *p_ != '"') return false;
      std::string k;
      if (!string(k)) return false;
      at(p_);
      if (!h_.take_key(k)) return false;
      skip_ws();
      if (p_ == e_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value()) return false;
      skip_ws();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != '}') return false;
      at(++p_);
      return h_.end_object();
    }
  }

  bool array() {
    at(++p_);
    if (!h_.start_array(static_cast<std::size_t>(-1))) return false;
    skip_ws();
    if (p_ < e_ && *p_ == ']') {
      at(++p_);
      return h_.end_array();
    }
    for (;;) {
      if (!value()) return false;
      skip_ws();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != ']') return false;
      at(++p_);
      return h_.end_array();
    }
  }

  // From the opening quote to just after the closing one; `out` gets the string's value.
  bool string(std::string& out) {
    const char* run = ++p_;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen plain bytes at a time: no quote, no backslash, no control or non-ASCII byte (the
      // signed compare takes bytes from 0x80 up for negative).
      while (e_ - p_ >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      if (p_ == e_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(e_));
      if (n == 0) return false;
      p_ += n;
    }
  }

  // Four hex digits after "\u"; -1 when they are not.
  int code_unit() noexcept {
    if (e_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // At the backslash: appends what the escape stands for.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == e_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    const int first = code_unit();
    if (first < 0) return false;
    std::uint32_t cp = static_cast<std::uint32_t>(first);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int second = code_unit();
      if (second < 0xDC00 || second > 0xDFFF) return false;
      cp = ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00) + 0x10000;
    }
    append_utf8(out, cp);
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == e_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < e_ && is_digit(*p_)) ++p_;
    }
    const char* digits_end = p_;
    bool integral = true;
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_ || !is_digit(*p_)) return false;
      while (p_ < e_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || !is_digit(*p_)) return false;
      while (p_ < e_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    // The tokenizer has looked at the character after the number (when there is one).
    at(p_ < e_ ? p_ + 1 : p_);
    if (integral) {
      std::uint64_t v = 0;
      for (const char* d = start + (negative ? 1 : 0); d < digits_end; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        v = v * 10 + digit;
      }
      if (!negative) return h_.number_unsigned(v);
      constexpr std::uint64_t limit = std::uint64_t{1} << 63;
      if (v > limit) return false;
      return h_.number_integer(v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v));
    }
#if defined(__cpp_lib_to_chars)
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_) return false;
    static const std::string no_text;
    return h_.number_float(d, no_text);
#else
    // A library without a floating-point from_chars: the tokenizer reads texts with fractions.
    return false;
#endif
  }

  const char* p_;
  const char* e_;
  Handler& h_;
  const char** cur_;
};

// The exact end of a top-level number starting at the first non-blank byte (the lexer has
// validated it, so this only measures it).
std::size_t top_level_number_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

// Runs the SAX parse; on success returns the offset just after the value. `direct`: try the direct
// read first (false only for the reference read of the tests).
template <class Handler>
Result<std::size_t> run(std::string_view text, Handler& h, bool direct = true) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(Context(text).error_at(1, "expected value"));
  }
  bool ok = direct && DirectReader<Handler>(text, h).read();
  if (!ok) {
    // A fault (or what the direct read does not take on itself): the tokenizer reads it again.
    h.restart();
    CountingIterator first(text.data(), h.sink());
    CountingIterator last(text.data() + text.size(), h.sink());
    ok = nlohmann::json::sax_parse(first, last, &h, nlohmann::json::input_format_t::json,
                                   /*strict=*/false, /*ignore_comments=*/false);
  }
  if (!ok || h.error()) {
    if (h.error()) return std::unexpected(std::move(*h.error()));
    return std::unexpected(Context(text).error_at(h.offset(), "invalid JSON"));
  }
  std::size_t end = h.value_end();
  // A top-level number: measure it exactly (the lexer's look-ahead may be a digit after "0").
  std::size_t i = 0;
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i < text.size() && (text[i] == '-' || is_digit(text[i]))) end = top_level_number_end(text);
  return end;
}

Result<void> check_end(std::string_view text, std::size_t end) {
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!is_ws(text[i])) return std::unexpected(Context(text).trailing_characters(i + 1));
  }
  return {};
}

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value

double Value::as_double() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(as_unsigned());
    case Kind::signed_integer: return static_cast<double>(as_signed());
    default: return as_floating();
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

nlohmann::json to_free_form(Value&& v) {
  switch (v.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return v.as_bool();
    case Value::Kind::unsigned_integer: return v.as_unsigned();
    case Value::Kind::signed_integer: return v.as_signed();
    case Value::Kind::floating: return v.as_floating();
    case Value::Kind::string: return std::move(v.as_string());
    case Value::Kind::free_form: return std::move(v.as_free_form());
    case Value::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(v.as_array().size());
      for (auto& item : v.as_array()) items.push_back(to_free_form(std::move(item)));
      return out;
    }
    case Value::Kind::object: {
      // Keys and strings are moved, not copied; a repeated key: the last value wins.
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (auto& m : v.as_object()) members.insert_or_assign(std::move(m.key), to_free_form(std::move(m.value)));
      return out;
    }
  }
  return nullptr;
}

nlohmann::json to_free_form(const Value& v) {
  Value copy = v;
  return to_free_form(std::move(copy));
}

// ---------------------------------------------------------------------------------------------
// Errors

Error Context::error_at(std::size_t offset, std::string_view message) const {
  last_error_offset_ = offset;
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(offset - line_start);
  return Error(std::move(out));
}

// Outside values quoted in error texts keep at most this many bytes: the texts reach the log and
// the page, and the value may be megabytes long.
constexpr std::size_t kQuoteLimit = 200;

// The start of `s` cut to kQuoteLimit bytes at a character boundary; whether it was cut.
std::pair<std::string_view, bool> clipped(std::string_view s) {
  if (s.size() <= kQuoteLimit) return {s, false};
  std::size_t end = kQuoteLimit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return {s.substr(0, end), true};
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::signed_integer: return "integer `" + std::to_string(v.as_signed()) + "`";
    case Value::Kind::floating: return "floating point `" + format_double(v.as_floating()) + "`";
    case Value::Kind::string: {
      std::string out = "string ";
      auto [quoted, cut] = clipped(v.as_string());
      append_debug_string(out, quoted);
      if (cut) out += "...";
      return out;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    case Value::Kind::free_form: return v.as_free_form().is_array() ? "sequence" : "map";
  }
  return "value";
}

Error Context::invalid_type(const Value& got, std::string_view expected) const {
  std::string m = "invalid type: " + describe(got) + ", expected ";
  m += expected;
  return error_at(got.begin(), m);
}

Error Context::invalid_value(const Value& got, std::string_view expected) const {
  std::string m = "invalid value: " + describe(got) + ", expected ";
  m += expected;
  return error_at(got.begin(), m);
}

Error Context::invalid_length(std::size_t offset, std::size_t n, std::string_view expected) const {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m += expected;
  return error_at(offset, m);
}

Error Context::missing_field(std::size_t offset, std::string_view key) const {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return error_at(offset, m);
}

Error Context::duplicate_field(std::size_t offset, std::string_view key) const {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return error_at(offset, m);
}

Error Context::trailing_characters(std::size_t offset) const { return error_at(offset, "trailing characters"); }

Error Context::unknown_variant(std::size_t offset, std::string_view given,
                               std::span<const std::string_view> names) const {
  std::string m = "unknown variant `";
  auto [quoted, cut] = clipped(given);
  m += quoted;
  if (cut) m += "...";
  m += "`, ";
  if (names.empty()) {
    m += "there are no variants";
  } else if (names.size() == 1) {
    m += "expected `";
    m += names[0];
    m += '`';
  } else if (names.size() == 2) {
    m += "expected `";
    m += names[0];
    m += "` or `";
    m += names[1];
    m += '`';
  } else {
    m += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += '`';
      m += names[i];
      m += '`';
    }
  }
  return error_at(offset, m);
}

std::string_view strip_position(std::string_view message) noexcept {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return message;
  std::string_view tail = message.substr(at + 9);
  std::size_t i = 0;
  while (i < tail.size() && is_digit(tail[i])) ++i;
  if (i == 0 || tail.substr(i, 8) != " column ") return message;
  i += 8;
  const std::size_t digits_from = i;
  while (i < tail.size() && is_digit(tail[i])) ++i;
  if (i == digits_from || i != tail.size()) return message;
  return message.substr(0, at);
}

// ---------------------------------------------------------------------------------------------
// Parsing

Result<Document> Document::parse(std::string_view text, ExtraElements extra, const Shape* shape) {
  OrderedHandler h(text, shape);
  auto end = run(text, h);
  if (!end) return std::unexpected(std::move(end.error()));
  return Document(h.take_root(), Context(text, extra), *end);
}

Document Document::read_partial(std::string_view text, ExtraElements extra) {
  OrderedHandler h(text, nullptr);
  auto end = run(text, h);
  if (end) return Document(h.take_root(), Context(text, extra), *end);
  h.mark_open_containers();
  Document doc(h.take_root(), Context(text, extra), 0);
  doc.syntax_error_ = std::move(end.error());
  doc.syntax_error_offset_ = h.error_offset();
  return doc;
}

Result<void> Document::finish() const {
  if (syntax_error_) return std::unexpected(*syntax_error_);
  return check_end(context_.text(), end_);
}

Error Document::first_error(Error e) const {
  if (!syntax_error_) return e;
  if (!e.message().empty() && context_.last_error_offset() <= syntax_error_offset_) return e;
  return *syntax_error_;
}

Result<Value> parse_ordered(std::string_view text) {
  OrderedHandler h(text, nullptr);
  auto end = run(text, h);
  if (!end) return std::unexpected(std::move(end.error()));
  if (auto r = check_end(text, *end); !r) return std::unexpected(std::move(r.error()));
  return h.take_root();
}

Result<Value> parse_ordered_by_tokenizer(std::string_view text) {
  OrderedHandler h(text, nullptr);
  auto end = run(text, h, /*direct=*/false);
  if (!end) return std::unexpected(std::move(end.error()));
  if (auto r = check_end(text, *end); !r) return std::unexpected(std::move(r.error()));
  return h.take_root();
}

Result<nlohmann::json> parse_value(std::string_view text) {
  FreeFormHandler h(text);
  auto end = run(text, h);
  if (!end) return std::unexpected(std::move(end.error()));
  if (auto r = check_end(text, *end); !r) return std::unexpected(std::move(r.error()));
  return h.take_root();
}

// ---------------------------------------------------------------------------------------------
// Typed values

namespace read_detail {

std::string integer_name(bool is_signed, std::size_t bits) { return (is_signed ? "i" : "u") + std::to_string(bits); }

Result<void> read_unsigned(std::uint64_t& out, std::uint64_t max, Value& in, const Context& cx,
                           std::string_view expected) {
  switch (in.kind()) {
    case Value::Kind::unsigned_integer:
      if (in.as_unsigned() > max) return std::unexpected(cx.invalid_value(in, expected));
      out = in.as_unsigned();
      return {};
    case Value::Kind::signed_integer: return std::unexpected(cx.invalid_value(in, expected));
    default: return std::unexpected(cx.invalid_type(in, expected));
  }
}

Result<void> read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, Value& in, const Context& cx,
                         std::string_view expected) {
  switch (in.kind()) {
    case Value::Kind::unsigned_integer:
      if (in.as_unsigned() > static_cast<std::uint64_t>(max)) {
        return std::unexpected(cx.invalid_value(in, expected));
      }
      out = static_cast<std::int64_t>(in.as_unsigned());
      return {};
    case Value::Kind::signed_integer:
      if (in.as_signed() < min || in.as_signed() > max) {
        return std::unexpected(cx.invalid_value(in, expected));
      }
      out = in.as_signed();
      return {};
    default: return std::unexpected(cx.invalid_type(in, expected));
  }
}

}  // namespace read_detail

}  // namespace runtime::json
