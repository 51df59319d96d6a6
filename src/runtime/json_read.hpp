// The program's one strict JSON reader. Every JSON text the program reads goes through here: relay
// messages, config files, service replies, engine and worker output, events.
//
// Tokenizing: a direct reader over the text for well-formed input, and nlohmann's SAX parser
// (`nlohmann::json::sax_parse`) for every text the direct reader gives up on, so that faults get
// the tokenizer's own texts; both give the handlers the same events at the same offsets. This
// layer adds what the program needs on top of it:
//   - a depth limit: arrays and objects may nest at most `max_depth` (127) levels, the outermost
//     value counting as the first; deeper nesting fails with "recursion limit exceeded" before the
//     nesting is ever built, so no input can exhaust the stack (this holds for `parse_value` too);
//   - "trailing characters": after the value only white space (space, tab, LF, CR) may follow;
//   - "EOF while parsing a value" (or "... a list", "... an object", "... a string") when the text
//     ends early, nlohmann's own syntax texts otherwise; a UTF-8 byte-order mark is refused;
//   - an ordered value (`Value`) that keeps member order and repeated keys and remembers where in
//     the text each value stood, so that the record reading rules can be applied afterwards;
//   - a small declarative record reader (`Record<R>`) that applies those rules, and writes the
//     record by the same field list.
//
// ERROR TEXTS. Every error is a runtime::Error whose message is the reader's text followed by the
// position, in the form "{text} at line {L} column {C}" (line from 1; column = bytes consumed on
// that line, so 0 means "before the first byte"). `strip_position` removes the position again,
// which is what tests usually compare. The texts:
//   missing field `{key}`               a required key is absent (reported after the last member)
//   duplicate field `{key}`             a key of the record given twice (values not compared)
//   invalid type: {got}, expected {what}     {got}: null, boolean `true`, integer `5`,
//                                        integer `-1`, floating point `1.5`, string "a\"b",
//                                        sequence (array), map (object)
//   invalid value: {got}, expected {what}    an integer out of range ("integer `-1`, expected u32")
//   invalid length {n}, expected {what}      a record's array form too short or too long
//   unknown variant `{v}`, expected one of `a`, `b`      (see `unknown_variant`)
//   trailing characters, recursion limit exceeded, EOF while parsing a value
// Expected texts of the built-in value types: "a string", "a boolean", "u32", "u64", "i64" (any
// integral type: "u8".."i64"), "f32", "f64", "a sequence" (std::vector). Optional values and
// nlohmann::json never fail on type.
//
// QUICK USE
//   Free-form (config files, service replies, events):
//     runtime::Result<nlohmann::json> v = runtime::json::parse_value(text);
//   nlohmann::json's objects are sorted maps (last repeated key wins); numbers keep their kind
//   (non-negative integers u64, negative i64, the rest f64). Never call nlohmann::json::parse
//   directly: it has no depth limit.
//
//   A typed record:
//     struct Reply { std::string id; std::optional<std::uint32_t> count; bool ok = false; };
//     // once, in a .cpp (or as an inline variable in a header):
//     const runtime::json::Record<Reply> reply_record("struct Reply", {
//         runtime::json::required<&Reply::id>("id"),
//         runtime::json::optional<&Reply::count>("count"),   // absent or null -> nullopt
//         runtime::json::defaulted<&Reply::ok>("ok"),         // absent -> the member's initializer
//     });
//     runtime::Result<Reply> r = runtime::json::decode(text, reply_record);
//   To use Reply as a field type of another record (or in a std::vector<Reply> field), give it an
//   ADL-found reader in its own namespace:
//     runtime::Result<void> read_json(runtime::json::Value& in, Reply& out,
//                                     const runtime::json::Context& cx) {
//       return reply_record.read(out, in, cx);
//     }
//   The same signature reads any custom type (an enumeration from a string, say); use the Context's
//   error helpers for its errors so that they carry the position.
//
//   The same table writes the record (`reply_record.write(writer, reply)`): its fields in their
//   order, an absent optional left out with its key unless its field says otherwise (`Written`).
//   For runtime::json::Writer to write Reply wherever it stands (a member, a list), declare in
//   Reply's namespace `const runtime::json::Record<Reply>& json_record(std::type_identity<Reply>);`
//   and define it to return the table. A record only written names its fields with `written`.
//
// RECORD RULES, applied by `Record<R>`:
//   object form: members in text order; keys compared byte for byte; keys the record does not name
//     are skipped whatever their value; a key of the record seen twice fails with duplicate field;
//     each value is read by its field's type and the first failure ends the read; after the last
//     member the first absent REQUIRED field in declaration order fails with missing field.
//     Absent defaulted fields keep the value R's default constructor gave them; absent optional
//     fields stay nullopt. Null is a value like any other: accepted by std::optional (none) and by
//     nlohmann::json (JSON null), a type error for everything else, also for defaulted fields.
//   array form (unless the record is built with `ArrayForm::refused`): the elements are the
//     fields' values in declaration order. An array that ends before a required field fails with
//     "invalid length {i}, expected {name} with {N} elements" ({i} the position of the first
//     required or `optional_positional` field past the end, {N} the field count, "1 element" for
//     one); the fields past the
//     end keep their defaults. Extra elements fail per `Context::extra()`: either
//     "invalid length {count}, expected {N} elements in sequence" (relay messages and their
//     records, which serde reads from a buffered value) or "trailing characters" (records decoded
//     straight from a text: engine output, graph worker probe, files).
//   anything else: "invalid type: {got}, expected {name}".
//
// Errors are found in this order. `decode` (texts read straight into a record: engine output,
// probe output, files) reports the first failure in text order, as a streaming reader would: a
// record error before a later syntax error wins; a missing field or a short array is only known at
// the closing bracket. `Document::parse` (relay messages, whose reader buffers the whole value)
// reports syntax and depth errors first, then the record rules. "trailing characters" is last in
// both.
//
// THREADS: everything here is a pure function of its arguments; a Record may be shared by any
// number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"
#include "runtime/json_traits.hpp"
#include "runtime/json_write.hpp"

namespace runtime::json {

// Arrays and objects nest at most this deep; the outermost value is level 1.
inline constexpr std::size_t max_depth = 127;

struct Member;

// One JSON value as read: objects keep their members in text order, repeated keys included.
// Each value remembers its place in the text (byte offsets) for error positions.
class Value {
public:
  // free_form: an array or object that the parser built as nlohmann::json straight away, because
  // the reader takes it as a free-form value (see Shape).
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object,
    free_form
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The special members are defined below, once Member is complete (libc++ needs that).
  Value() noexcept;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_free_form() const noexcept { return kind() == Kind::free_form; }
  // Any number: unsigned_integer (JSON integers >= 0 up to 2^64-1), signed_integer (negative
  // integers down to -2^63), floating (everything else: fractions, exponents, larger integers).
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer || kind() == Kind::floating;
  }

  // Accessors; calling one for another kind is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_floating() const { return std::get<double>(data_); }
  // Any number as a double (integers converted).
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  const nlohmann::json& as_free_form() const { return std::get<nlohmann::json>(data_); }
  nlohmann::json& as_free_form() { return std::get<nlohmann::json>(data_); }

  // The first member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Byte offsets into the text it was read from: `begin` is just after the opening bracket of a
  // container and just after a scalar; `end` is just after the value.
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }

  // Builders (the parser uses these; tests may too).
  static Value make_null();
  static Value make_bool(bool b);
  static Value make_unsigned(std::uint64_t v);
  static Value make_signed(std::int64_t v);
  static Value make_floating(double v);
  static Value make_string(std::string s);
  static Value make_array();
  static Value make_array(Array a);
  static Value make_object();
  static Value make_object(Object o);
  void set_position(std::size_t begin, std::size_t end) noexcept {
    begin_ = begin;
    end_ = end;
  }
  // The same in place (no temporary Value to move).
  void set_null() noexcept { data_.emplace<std::monostate>(); }
  void set_bool(bool b) noexcept { data_.emplace<bool>(b); }
  void set_unsigned(std::uint64_t v) noexcept { data_.emplace<std::uint64_t>(v); }
  void set_signed(std::int64_t v) noexcept { data_.emplace<std::int64_t>(v); }
  void set_floating(double v) noexcept { data_.emplace<double>(v); }
  void set_string(const std::string& s) { data_.emplace<std::string>(s); }
  void set_string(std::string&& s) noexcept { data_.emplace<std::string>(std::move(s)); }
  Array& set_array() { return data_.emplace<Array>(); }
  Object& set_object() { return data_.emplace<Object>(); }
  nlohmann::json& set_free_form(nlohmann::json v) { return data_.emplace<nlohmann::json>(std::move(v)); }

private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object,
                            nlohmann::json>;
  explicit Value(Data d);
  Data data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  std::size_t key_end = 0;  // offset just after the key's closing quote
};

inline Value::Value() noexcept = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(Data d) : data_(std::move(d)) {}
inline const Value::Array& Value::as_array() const { return std::get<Array>(data_); }
inline Value::Array& Value::as_array() { return std::get<Array>(data_); }
inline const Value::Object& Value::as_object() const { return std::get<Object>(data_); }
inline Value::Object& Value::as_object() { return std::get<Object>(data_); }
inline Value Value::make_null() { return Value(); }
inline Value Value::make_bool(bool b) { return Value(Data(std::in_place_type<bool>, b)); }
inline Value Value::make_unsigned(std::uint64_t v) { return Value(Data(std::in_place_type<std::uint64_t>, v)); }
inline Value Value::make_signed(std::int64_t v) { return Value(Data(std::in_place_type<std::int64_t>, v)); }
inline Value Value::make_floating(double v) { return Value(Data(std::in_place_type<double>, v)); }
inline Value Value::make_string(std::string s) { return Value(Data(std::in_place_type<std::string>, std::move(s))); }
inline Value Value::make_array() { return Value(Data(std::in_place_type<Array>)); }
inline Value Value::make_array(Array a) { return Value(Data(std::in_place_type<Array>, std::move(a))); }
inline Value Value::make_object() { return Value(Data(std::in_place_type<Object>)); }
inline Value Value::make_object(Object o) { return Value(Data(std::in_place_type<Object>, std::move(o))); }

// The free-form value of an ordered value: objects become sorted maps where the last of a
// repeated key wins; numbers keep their kind. Moves strings (and values built free-form) out of `v`.
nlohmann::json to_free_form(Value&& v);
nlohmann::json to_free_form(const Value& v);

// What a record's array form does with elements beyond its last field.
enum class ExtraElements {
  invalid_length,       // "invalid length {count}, expected {N} elements in sequence"
  trailing_characters,  // "trailing characters"
};

// The text being read and the policy of this read; makes the positioned error texts.
class Context {
public:
  explicit Context(std::string_view text = {}, ExtraElements extra = ExtraElements::trailing_characters) noexcept
      : text_(text), extra_(extra) {}

  std::string_view text() const noexcept { return text_; }
  ExtraElements extra() const noexcept { return extra_; }

  // "{message} at line {L} column {C}" for the byte offset `offset` of the text.
  Error error_at(std::size_t offset, std::string_view message) const;

  // The reader's standard errors (see the top of this file).
  Error invalid_type(const Value& got, std::string_view expected) const;
  Error invalid_value(const Value& got, std::string_view expected) const;
  Error invalid_length(std::size_t offset, std::size_t n, std::string_view expected) const;
  Error missing_field(std::size_t offset, std::string_view key) const;
  Error duplicate_field(std::size_t offset, std::string_view key) const;
  Error trailing_characters(std::size_t offset) const;
  // "unknown variant `{given}`, expected one of `a`, `b`, `c`" (with one name: "expected `a`";
  // with none: "there are no variants").
  Error unknown_variant(std::size_t offset, std::string_view given, std::span<const std::string_view> names) const;

  // The offset of the last error this context made (npos before any).
  std::size_t last_error_offset() const noexcept { return last_error_offset_; }

private:
  std::string_view text_;
  ExtraElements extra_;
  mutable std::size_t last_error_offset_ = static_cast<std::size_t>(-1);
};

// Where a reader takes values as free-form (nlohmann::json) whatever they hold, so that the parser
// builds those arrays and objects as nlohmann::json straight away instead of as ordered values that
// are converted afterwards (a large free-form input is then built once). Scalars are built as
// ordered values either way. Mark only values that every reading of the text takes as free-form:
// the record rules cannot look into a value built so (a field whose type is nlohmann::json or
// std::optional<nlohmann::json> qualifies; syntax and depth errors are found the same way).
//
// A shape is a tree of static descriptions: `children` name members by key (object form) and
// elements by position (array form, `key` empty); `each` applies to elements no child names. A
// tagged shape (`tag` not empty) waits for the member `tag` (object form) or the first element
// (array form) to be a string; `by_tag` of that string then gives the shape of the members and
// elements that follow it (values before the tag are built ordered, which is only slower).
struct Shape {
  struct Child {
    std::string_view key;
    std::size_t index;
    const Shape* shape;
  };
  static constexpr std::size_t no_index = static_cast<std::size_t>(-1);

  bool free_form = false;
  std::span<const Child> children;
  const Shape* each = nullptr;
  std::string_view tag;
  const Shape* (*by_tag)(std::string_view value) = nullptr;

  const Shape* member(std::string_view key) const noexcept {
    for (const auto& c : children) {
      if (c.index == no_index && c.key == key) return c.shape;
    }
    return nullptr;
  }
  const Shape* element(std::size_t index) const noexcept {
    for (const auto& c : children) {
      if (c.index == index) return c.shape;
    }
    return each;
  }
};

// serde's description of a value in type and value errors: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

// "{message} at line L column C" -> "{message}" (unchanged when there is no such suffix).
std::string_view strip_position(std::string_view message) noexcept;

// One JSON text, parsed. `parse` reports syntax, byte-order-mark and depth errors only; what
// follows the value is looked at by `finish`, so that record errors come before "trailing
// characters". The text must outlive the Document.
//
// `read_partial` never fails: on a syntax or depth error it keeps what was read before the fault
// (values whose token was complete; containers left open get the end offset `npos`, a key whose
// value never came holds a placeholder at `npos`) and the error in `syntax_error()`. `decode` uses
// it to report errors in the order a streaming reader meets them ("the first
// failure ends the read"): a record error that lies before the syntax error wins.
class Document {
public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // `shape` (may be null) says which values to build as free-form values.
  static Result<Document> parse(std::string_view text, ExtraElements extra = ExtraElements::trailing_characters,
                                const Shape* shape = nullptr);
  static Document read_partial(std::string_view text, ExtraElements extra = ExtraElements::trailing_characters);

  Value& root() noexcept { return root_; }
  const Value& root() const noexcept { return root_; }
  const Context& context() const noexcept { return context_; }
  // Fails with "trailing characters" when anything but white space follows the value (or with
  // the syntax error of a partial document).
  Result<void> finish() const;

  const std::optional<Error>& syntax_error() const noexcept { return syntax_error_; }
  std::size_t syntax_error_offset() const noexcept { return syntax_error_offset_; }
  // For a partial document: the record error `e` (made by this document's context) when it lies
  // before (or at) the syntax error, else the syntax error. An empty `e` means no record error.
  Error first_error(Error e) const;

private:
  Document(Value root, Context cx, std::size_t end) : root_(std::move(root)), context_(cx), end_(end) {}
  Value root_;
  Context context_;
  std::size_t end_ = 0;
  std::optional<Error> syntax_error_;
  std::size_t syntax_error_offset_ = npos;
};

// The whole text as an ordered value (syntax, depth, trailing characters).
Result<Value> parse_ordered(std::string_view text);
// The same read by the character tokenizer alone (which reads every faulty text anyway): the
// reference that tests and fuzzing hold the fast direct read to, value, positions and errors.
Result<Value> parse_ordered_by_tokenizer(std::string_view text);
// The whole text as a free-form value (syntax, depth, trailing characters). Builds the
// nlohmann::json straight from the SAX events.
Result<nlohmann::json> parse_value(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Reading typed values.

// `positional`: optional as a key (absent or null leaves it empty), but in the array form its
// position must be given (null allowed), like a required field.
enum class Presence : std::uint8_t { required, optional, defaulted, positional };
enum class ArrayForm : std::uint8_t { accepted, refused };

// How a field is written by `Record<R>::write`.
//   as_read         std::optional: left out with its key when absent; anything else: always written
//   null_if_absent  std::optional: written as null when absent
//   unless_empty    a list: left out with its key when empty
//   never           read only
enum class Written : std::uint8_t { as_read, null_if_absent, unless_empty, never };

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Result<void> (*read)(R& out, Value& in, const Context& cx);
  // Writes the member, its key given as Writer::prepared_key takes it; null: never written.
  void (*write)(Writer& w, std::string_view prepared_key, const R& in);
};

namespace read_detail {
using traits::is_optional;
using traits::is_vector;
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};
std::string integer_name(bool is_signed, std::size_t bits);
Result<void> read_unsigned(std::uint64_t& out, std::uint64_t max, Value& in, const Context& cx,
                           std::string_view expected);
Result<void> read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, Value& in, const Context& cx,
                         std::string_view expected);
}  // namespace read_detail

// Reads `in` as a T into `out`. Built in: std::string, bool, integral types (range checked, no
// fractions), float, double (any number), nlohmann::json (any value), std::optional<T> (null ->
// nullopt), std::vector<T> (an array, element by element; the first failing element fails it).
// Anything else needs an ADL-found `read_json(Value&, T&, const Context&)`.
template <class T>
Result<void> read(T& out, Value& in, const Context& cx);

namespace read_detail {
template <auto M>
using owner_of = typename member_traits<decltype(M)>::record;

template <auto M>
Result<void> read_member(owner_of<M>& out, Value& in, const Context& cx) {
  return read(out.*M, in, cx);
}
template <class R>
Result<void> skip_member(R&, Value&, const Context&) {
  return {};
}

template <auto M, Written W>
void write_member(Writer& w, std::string_view prepared_key, const owner_of<M>& in) {
  using T = typename member_traits<decltype(M)>::type;
  const T& v = in.*M;
  if constexpr (is_optional<T>::value && W != Written::null_if_absent) {
    if (!v) return;
    w.prepared_key(prepared_key);
    w.write(*v);
  } else if constexpr (W == Written::unless_empty) {
    if (v.empty()) return;
    w.prepared_key(prepared_key);
    w.write(v);
  } else {
    w.prepared_key(prepared_key);
    w.write(v);
  }
}

// The writer of a field whose type Writer cannot write (a record only read): writing it is a
// programming error.
template <class R>
[[noreturn]] void unwritable(Writer&, std::string_view, const R&) {
  std::abort();
}

template <auto M, Written W>
constexpr auto writer() {
  using Fn = void (*)(Writer&, std::string_view, const owner_of<M>&);
  if constexpr (W == Written::never) return Fn{nullptr};
  else if constexpr (!writable<typename member_traits<decltype(M)>::type>()) return Fn{&unwritable<owner_of<M>>};
  else return Fn{&write_member<M, W>};
}
}  // namespace read_detail

// The fields of a record. Each names a member of R (deduced from the member pointer); `W` says how
// it is written (see Written).
template <auto M, Written W = Written::as_read>
Field<read_detail::owner_of<M>> required(std::string_view key) {
  return {key, Presence::required, &read_detail::read_member<M>, read_detail::writer<M, W>()};
}
template <auto M, Written W = Written::as_read>
Field<read_detail::owner_of<M>> optional(std::string_view key) {
  return {key, Presence::optional, &read_detail::read_member<M>, read_detail::writer<M, W>()};
}
template <auto M, Written W = Written::as_read>
Field<read_detail::owner_of<M>> optional_positional(std::string_view key) {
  return {key, Presence::positional, &read_detail::read_member<M>, read_detail::writer<M, W>()};
}
template <auto M, Written W = Written::as_read>
Field<read_detail::owner_of<M>> defaulted(std::string_view key) {
  return {key, Presence::defaulted, &read_detail::read_member<M>, read_detail::writer<M, W>()};
}
// A field of a record that is written, never read (a reply or a message the node sends): its
// member type needs no reader, and a read skips its value.
template <auto M, Written W = Written::as_read>
Field<read_detail::owner_of<M>> written(std::string_view key) {
  using R = read_detail::owner_of<M>;
  return {key, Presence::optional, &read_detail::skip_member<R>, read_detail::writer<M, W>()};
}

// A record's field list, for reading and writing: its fields in declaration order and its name for errors
// ("struct JobRequest": the type error says "expected struct JobRequest", the short-array error
// "expected struct JobRequest with 16 elements"). At most 64 fields.
template <class R>
class Record {
public:
  Record(std::string name, std::initializer_list<Field<R>> fields, ArrayForm array_form = ArrayForm::accepted)
      : name_(std::move(name)), fields_(fields), array_form_(array_form) {
    if (fields_.size() > 64) std::abort();  // the seen-set is one 64-bit word
    length_text_ = name_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    prepared_keys_.reserve(fields_.size());
    for (const auto& f : fields_) {
      std::string k;
      append_string(k, f.key);
      k += ':';
      prepared_keys_.push_back(std::move(k));
    }
  }

  const std::string& name() const noexcept { return name_; }
  std::span<const Field<R>> fields() const noexcept { return fields_; }

  // Writes `v` as an object whose members are the fields in declaration order, each as its
  // Written says.
  void write(Writer& w, const R& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
  // The same members without the brackets (for an object that holds more, such as a tag first).
  void write_members(Writer& w, const R& v) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].write) fields_[i].write(w, prepared_keys_[i], v);
    }
  }

  // An object, an array (when accepted) or a type error. Reads into `out`, which should be
  // default-constructed (defaults are what it already holds).
  Result<void> read(R& out, Value& in, const Context& cx) const {
    if (in.is_object()) return read_members(out, in.as_object(), in.end(), cx);
    if (in.is_array() && array_form_ == ArrayForm::accepted) {
      return read_elements(out, in.as_array(), in.end(), cx);
    }
    return std::unexpected(cx.invalid_type(in, name_));
  }
  Result<R> read(Value& in, const Context& cx) const {
    R out{};
    if (auto r = read(out, in, cx); !r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // The object rule over a list of members. `end` is the offset given to "missing field". When
  // `rest` is given, the members that name no field are moved there, in order (for a record
  // whose keys are spread into an enclosing object).
  Result<void> read_members(R& out, std::span<Member> members, std::size_t end, const Context& cx,
                            std::vector<Member>* rest = nullptr) const {
    std::uint64_t seen = 0;
    for (auto& m : members) {
      const std::size_t i = index_of(m.key);
      if (i == npos) {
        if (rest) rest->push_back(std::move(m));
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (seen & bit) return std::unexpected(cx.duplicate_field(m.key_end, fields_[i].key));
      seen |= bit;
      if (auto r = fields_[i].read(out, m.value, cx); !r) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i))) {
        return std::unexpected(cx.missing_field(end, fields_[i].key));
      }
    }
    return {};
  }

  // The array rule over a list of elements. `end` is the offset given to a length error.
  Result<void> read_elements(R& out, std::span<Value> elements, std::size_t end, const Context& cx) const {
    const std::size_t n = fields_.size();
    const std::size_t given = elements.size();
    for (std::size_t i = 0; i < given && i < n; ++i) {
      if (auto r = fields_[i].read(out, elements[i], cx); !r) return r;
    }
    if (given < n) {
      for (std::size_t i = given; i < n; ++i) {
        if (fields_[i].presence == Presence::required || fields_[i].presence == Presence::positional) {
          return std::unexpected(cx.invalid_length(end, i, length_text_));
        }
      }
    } else if (given > n) {
      if (cx.extra() == ExtraElements::trailing_characters) {
        return std::unexpected(cx.trailing_characters(elements[n].begin()));
      }
      return std::unexpected(
          cx.invalid_length(end, given,
                            std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence")));
    }
    return {};
  }

private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t index_of(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return npos;
  }

  std::string name_;
  std::string length_text_;
  std::vector<Field<R>> fields_;
  std::vector<std::string> prepared_keys_;  // each field's key as Writer::prepared_key takes it
  ArrayForm array_form_;
};

// The field list that R's namespace declares with `json_record` (see the top of this file).
template <class R>
const Record<R>& record_for() {
  return json_record(std::type_identity<R>{});
}

// Parses the whole text and reads it as T (by `read<T>` or by the given record), then checks for
// trailing characters. `extra` chooses the array-form rule for extra elements (see above).
template <class T>
Result<T> decode(std::string_view text, ExtraElements extra = ExtraElements::trailing_characters);
template <class R>
Result<R> decode(std::string_view text, const Record<R>& record,
                 ExtraElements extra = ExtraElements::trailing_characters);

// ---------------------------------------------------------------------------------------------
// Implementation of the templates.

template <class T>
Result<void> read(T& out, Value& in, const Context& cx) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    if (!in.is_string()) return std::unexpected(cx.invalid_type(in, "a string"));
    out = std::move(in.as_string());
    return {};
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!in.is_bool()) return std::unexpected(cx.invalid_type(in, "a boolean"));
    out = in.as_bool();
    return {};
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    out = to_free_form(std::move(in));
    return {};
  } else if constexpr (std::is_integral_v<U>) {
    static const std::string expected = read_detail::integer_name(std::is_signed_v<U>, sizeof(U) * 8);
    if constexpr (std::is_signed_v<U>) {
      std::int64_t v = 0;
      if (auto r = read_detail::read_signed(v, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), in, cx,
                                            expected);
          !r) {
        return r;
      }
      out = static_cast<U>(v);
    } else {
      std::uint64_t v = 0;
      if (auto r = read_detail::read_unsigned(v, std::numeric_limits<U>::max(), in, cx, expected); !r) {
        return r;
      }
      out = static_cast<U>(v);
    }
    return {};
  } else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, float>) {
    if (!in.is_number()) {
      return std::unexpected(cx.invalid_type(in, std::is_same_v<U, double> ? "f64" : "f32"));
    }
    out = static_cast<U>(in.as_double());
    return {};
  } else if constexpr (read_detail::is_optional<U>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type v{};
    if (auto r = read(v, in, cx); !r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (read_detail::is_vector<U>::value) {
    if (!in.is_array()) return std::unexpected(cx.invalid_type(in, "a sequence"));
    auto& items = in.as_array();
    out.clear();
    out.reserve(items.size());
    for (auto& item : items) {
      typename U::value_type v{};
      if (auto r = read(v, item, cx); !r) return r;
      out.push_back(std::move(v));
    }
    return {};
  } else {
    return read_json(in, out, cx);
  }
}

template <class T>
Result<T> decode(std::string_view text, ExtraElements extra) {
  Document doc = Document::read_partial(text, extra);
  T out{};
  auto r = read(out, doc.root(), doc.context());
  if (doc.syntax_error()) {
    return std::unexpected(doc.first_error(r ? Error() : std::move(r.error())));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto f = doc.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

template <class R>
Result<R> decode(std::string_view text, const Record<R>& record, ExtraElements extra) {
  Document doc = Document::read_partial(text, extra);
  R out{};
  auto r = record.read(out, doc.root(), doc.context());
  if (doc.syntax_error()) {
    return std::unexpected(doc.first_error(r ? Error() : std::move(r.error())));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto f = doc.finish(); !f) return std::unexpected(std::move(f.error()));
  return out;
}

}  // namespace runtime::json
