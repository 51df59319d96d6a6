#include "runtime/json_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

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
  void key(const std::string& k) { key_ = k; }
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
    nlohmann::json& slot = top->get_ref<nlohmann::json::object_t&>()[key_];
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
  bool string(string_t& s) {
    if (free_.active()) return free_.scalar(s), true;
    const Slot at = slot();
    at.value->set_string(s);
    if (at.tagged) at.tagged->shape = at.tagged->shape->by_tag(s);
    return placed(*at.value, offset());
  }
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
  bool key(string_t& k) {
    if (free_.active()) return free_.key(k), true;
    // The member exists from its key on (a partial read sees a repeated key); its value is a
    // placeholder at npos until the value comes.
    Frame& f = frames_[frames_n_ - 1];
    Member& m = f.value->as_object().emplace_back();
    m.key = k;
    m.key_end = offset();
    m.value.set_position(Document::npos, Document::npos);
    member_shape_ = nullptr;
    member_tag_ = false;
    if (f.shape) {
      member_tag_ = f.shape->by_tag && k == f.shape->tag;
      member_shape_ = f.shape->member(k);
    }
    return true;
  }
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

  bool null() { return place(nullptr, offset()); }
  bool boolean(bool b) { return place(b, offset()); }
  bool number_integer(number_integer_t v) { return place(v, number_end()); }
  bool number_unsigned(number_unsigned_t v) { return place(v, number_end()); }
  bool number_float(number_float_t v, const string_t&) { return place(v, number_end()); }
  bool string(string_t& s) { return place(s, offset()); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return start(true); }
  bool key(string_t& k) {
    free_.key(k);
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

// Runs the SAX parse; on success returns the offset just after the value.
template <class Handler>
Result<std::size_t> run(std::string_view text, Handler& h) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(Context(text).error_at(1, "expected value"));
  }
  CountingIterator first(text.data(), h.sink());
  CountingIterator last(text.data() + text.size(), h.sink());
  const bool ok = nlohmann::json::sax_parse(first, last, &h, nlohmann::json::input_format_t::json,
                                            /*strict=*/false, /*ignore_comments=*/false);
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
