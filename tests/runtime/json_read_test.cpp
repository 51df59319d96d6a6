/*
 * Pins down how JSON text is read and written, from single values up to whole structs. The lower
 * half of the reader gives either a free-form nlohmann value or an ordered one that remembers
 * repeats and byte offsets, and a shape can mix the two in one parse. On top of that, record
 * tables map members to struct fields; the types in namespace demo bring such tables and their own
 * read_json() overloads. Most tests are tables that compare whole error texts, so wording and
 * positions are part of what callers may rely on. A separate test holds the direct reader against
 * the tokenizer on thousands of mutated texts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/json_read.hpp"

namespace json = runtime::json;

namespace {

// nested_arrays(2) is "[[]]".
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// What parse_value gives: the value's nlohmann dump, or "ERR " and the full error text.
std::string parse_free(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return "ERR " + v.error().message();
  return v->dump();
}

struct ParseCase {
  std::string input;
  std::string expected;
};

}  // namespace

TEST(JsonRead, FreeFormTable) {
  // In a free-form value the last of several equal keys wins and keys come out sorted, so
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. A leading zero ends the number, which makes the 1
  // in "01" a trailing character. A byte order mark is not skipped. 127 levels of nesting are
  // accepted; the bracket that opens level 128 is refused, hence column 128.
  const std::vector<ParseCase> cases = {
      {"{\"b\":1,\"a\":2,\"b\":3}", R"({"a":2,"b":3})"},
      {"  [1, -2, 3.5, true, null, \"x\"]\n", R"([1,-2,3.5,true,null,"x"])"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"5", "5"},
      {"\"\\u00e9\"", "\"\xc3\xa9\""},
      {"", "ERR EOF while parsing a value at line 1 column 0"},
      {"   \n ", "ERR EOF while parsing a value at line 2 column 1"},
      {"[1", "ERR EOF while parsing a list at line 1 column 2"},
      {"[1,", "ERR EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "ERR EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "ERR EOF while parsing a value at line 1 column 5"},
      {"\"abc", "ERR EOF while parsing a string at line 1 column 4"},
      {"{} x", "ERR trailing characters at line 1 column 4"},
      {"5x", "ERR trailing characters at line 1 column 2"},
      {"01", "ERR trailing characters at line 1 column 2"},
      {"1 2", "ERR trailing characters at line 1 column 3"},
      {"true false", "ERR trailing characters at line 1 column 6"},
      {"\"a\"\"b\"", "ERR trailing characters at line 1 column 4"},
      {"{}\n{}", "ERR trailing characters at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "ERR expected value at line 1 column 1"},
      {nested_arrays(127), nested_arrays(127)},
      {nested_arrays(128), "ERR recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_free(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonRead, SyntaxErrorsCarryAPosition) {
  // Strict JSON only: no trailing commas, comments, plus signs, unknown escapes, raw control
  // characters, lone surrogates or bytes that are not UTF-8.
  for (std::string_view bad : {"tru", "[1,]", "{\"a\" 1}", "{1:2}", "[01]", "\"\x01\"", "nul", "[1 2]", "\"\\x\"",
                               "\"\\ud800\"", "\"\xff\"", "-", "1.", "+1", "/* c */ 1"}) {
    auto v = json::parse_value(bad);
    ASSERT_FALSE(v) << bad;
    // strip_position() changes a text only if a position ends it, so a difference proves that
    // there was one.
    EXPECT_NE(json::strip_position(v.error().message()), v.error().message()) << bad;
    auto o = json::parse_ordered(bad);
    ASSERT_FALSE(o) << bad;
    // The free-form and the ordered parse must word the same fault alike, position included.
    EXPECT_EQ(o.error().message(), v.error().message()) << bad;
  }
}

namespace {

// Equal values at equal places: kinds, numbers bit for bit, strings, members, every offset.
void expect_same(const json::Value& a, const json::Value& b, const std::string& text) {
  // The as_...() calls below fit only one kind each, so a mismatch has to end the comparison here.
  // The ASSERT leaves only this call; when it was a nested one, the caller goes on with its next
  // element.
  ASSERT_EQ(a.kind(), b.kind()) << text;
  EXPECT_EQ(a.begin(), b.begin()) << text;
  EXPECT_EQ(a.end(), b.end()) << text;
  switch (a.kind()) {
    case json::Value::Kind::boolean: EXPECT_EQ(a.as_bool(), b.as_bool()) << text; break;
    case json::Value::Kind::unsigned_integer: EXPECT_EQ(a.as_unsigned(), b.as_unsigned()) << text; break;
    case json::Value::Kind::signed_integer: EXPECT_EQ(a.as_signed(), b.as_signed()) << text; break;
    case json::Value::Kind::floating:
      // Compared as bits because == calls 0.0 and -0.0 equal, and the two readers must agree on
      // the sign as well.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.as_floating()), std::bit_cast<std::uint64_t>(b.as_floating())) << text;
      break;
    case json::Value::Kind::string: EXPECT_EQ(a.as_string(), b.as_string()) << text; break;
    case json::Value::Kind::array:
      // Equal sizes are needed before the loop indexes both arrays with the same i.
      ASSERT_EQ(a.as_array().size(), b.as_array().size()) << text;
      for (std::size_t i = 0; i < a.as_array().size(); ++i) expect_same(a.as_array()[i], b.as_array()[i], text);
      break;
    case json::Value::Kind::object:
      ASSERT_EQ(a.as_object().size(), b.as_object().size()) << text;
      for (std::size_t i = 0; i < a.as_object().size(); ++i) {
        EXPECT_EQ(a.as_object()[i].key, b.as_object()[i].key) << text;
        // Errors about a key are placed by key_end, so a difference here would move their reported
        // column.
        EXPECT_EQ(a.as_object()[i].key_end, b.as_object()[i].key_end) << text;
        expect_same(a.as_object()[i].value, b.as_object()[i].value, text);
      }
      break;
    // null has no content; its kind and offsets were compared above.
    default: break;
  }
}

}  // namespace

// Well-formed texts are read straight from memory, faulty ones by the tokenizer: the two must
// agree on every text, in what they accept, the values and offsets, and the error texts. The table
// holds the corners (escapes, surrogates, UTF-8 limits, number forms and limits); seeded mutations
// of it add texts that are almost right.
TEST(JsonRead, DirectReadMatchesTheTokenizer) {
  // Good and faulty texts both belong here, since the readers must also agree on what they refuse.
  // The fourth text holds a raw tab, a control character JSON does not allow inside a string, and
  // the last one is a level too deep.
  std::vector<std::string> texts = {
      R"({"a":[1,-2,3.5e-3,true,false,null,"x\"\\\/\b\f\n\r\t"],"b":{"c":{}},"d":[]})",
      R"({"k":1,"k":2,"":3})",
      "{\"a\" : 1 , \"b\" :[ true ,null] }",
      "[\"tab\there\",\"" + std::string(40, 'a') + "\\n" + std::string(17, 'b') + "\"]",
      nested_arrays(127),
      nested_arrays(128),
  };
  // Each corner on its own, as a whole text and inside an object.
  for (std::string_view corner : {"0",
                                  "-0",
                                  "0.0",
                                  "-0.0e+0",
                                  "1E5",
                                  "2e-308",
                                  "4.9e-324",
                                  "1e-400",
                                  "1.7976931348623157e308",
                                  "1e999",
                                  "18446744073709551615",
                                  "18446744073709551616",
                                  "-9223372036854775808",
                                  "-9223372036854775809",
                                  "00",
                                  "-",
                                  "-01",
                                  "1.",
                                  ".5",
                                  "1e",
                                  "1e+",
                                  "tru",
                                  "nul",
                                  "fals",
                                  "true",
                                  "null",
                                  "false",
                                  "\"\\u0000\"",
                                  "\"\\u00e9\\u20AC\"",
                                  "\"\\ud83d\\ude00\"",
                                  "\"\\ud800\"",
                                  "\"\\udc00\"",
                                  "\"\\ud800\\u0041\"",
                                  "\"\\ud800\\n\"",
                                  "\"\\uZZZZ\"",
                                  "\"\\u12\"",
                                  "\"\\x\"",
                                  "\"caf\xc3\xa9\"",
                                  "\"\xe2\x82\xac\"",
                                  "\"\xf0\x9f\x98\x80\"",
                                  "\"\xf4\x8f\xbf\xbf\"",
                                  "\"\x7f\"",
                                  "\"\xc0\xaf\"",
                                  "\"\xc1\xbf\"",
                                  "\"\xe0\x80\xaf\"",
                                  "\"\xed\xa0\x80\"",
                                  "\"\xf0\x80\x80\x80\"",
                                  "\"\xf4\x90\x80\x80\"",
                                  "\"\xf5\x80\x80\x80\"",
                                  "\"\x80\"",
                                  "\"\xc3\"",
                                  "\"\x1f\"",
                                  "[1,2,]",
                                  "{\"a\":1,}",
                                  "[1 2]",
                                  "{\"a\" 1}"}) {
    // The corners sit on both sides of a limit: 18446744073709551615 is the largest unsigned
    // 64-bit number and the next one no longer fits; 1e999 is beyond a double. Among the strings,
    // c0 af is an overlong form, ed a0 80 encodes a surrogate, and f4 8f bf bf is the last code
    // point while f4 90 80 80 lies past it.
    texts.emplace_back(corner);
    // Inside an object a bracket follows the value, so the end of a number or literal is found by
    // the next character and not by the end of the text.
    texts.push_back("{\"v\":" + std::string(corner) + "}");
  }
  // The tokenizer is the reference. The direct read must match it in success, error text, values
  // and offsets; the free-form parse must match the reference after conversion.
  auto check = [](const std::string& text) {
    auto fast = json::parse_ordered(text);
    auto reference = json::parse_ordered_by_tokenizer(text);
    // The values are dereferenced below only when both succeeded, so differing outcomes stop this
    // text here. The loop over the other texts goes on.
    ASSERT_EQ(fast.has_value(), reference.has_value()) << text;
    if (!fast) {
      EXPECT_EQ(fast.error().message(), reference.error().message()) << text;
    } else {
      expect_same(*fast, *reference, text);
    }
    auto free_form = json::parse_value(text);
    ASSERT_EQ(free_form.has_value(), reference.has_value()) << text;
    if (free_form) EXPECT_EQ(*free_form, json::to_free_form(*reference)) << text;
  };
  for (const auto& text : texts) check(text);
  // The standard fixes the numbers mt19937 gives for a seed, and the code reduces them with %
  // instead of a library distribution, whose results may differ between libraries. A failing text
  // therefore comes back on every run.
  std::mt19937 rng(12345);
  // Punctuation, digits, escape and exponent letters, letters of true, false and null, and UTF-8
  // lead and continuation bytes: an edit with these tends to give text that is nearly JSON.
  const std::string bytes = "{}[]\",:\\u0123456789abcdefABCDEF.eE+- \t\ntrufalsn\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff";
  for (int i = 0; i < 20000; ++i) {
    // A copy, so the edits do not pile up in the seed texts.
    std::string text = texts[rng() % texts.size()];
    // One to three edits. The loop stops once the text is empty, because the next rng() %
    // text.size() would divide by zero.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = rng() % text.size();
      const char c = bytes[rng() % bytes.size()];
      switch (rng() % 4) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: text.erase(at, 1); break;
        // Cuts the text at a random place; at 0 nothing is left, and the empty text is checked
        // too.
        default: text.resize(at); break;
      }
    }
    check(text);
  }
}

TEST(JsonRead, LongSyntaxErrorTextsAreCut) {
  // The fault comes after 100000 good characters, so an error that quoted everything read so far
  // would be as long as the input.
  const std::string text = "\"" + std::string(100000, 'a') + "\x01\"";
  auto v = json::parse_value(text);
  ASSERT_FALSE(v);
  EXPECT_LT(v.error().message().size(), 260u);
}

TEST(JsonRead, DeepNestingNeverExhaustsTheStack) {
  // The depth limit must act while the brackets are being read. A reader that first recursed a
  // million levels would run out of stack before it could report anything.
  const std::string deep(1'000'000, '[');
  auto v = json::parse_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(json::strip_position(v.error().message()), "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  auto o = json::parse_ordered(objects);
  ASSERT_FALSE(o);
  // Each level takes the five characters {"a": so the bracket that opens level 128 stands at
  // column 127 * 5 + 1 = 636.
  EXPECT_EQ(o.error().message(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonRead, OrderedValueKeepsOrderRepeatsAndPositions) {
  auto v = json::parse_ordered("{\"b\":1,\"a\":[2,-3],\"b\":\"x\",\"c\":1.5}");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->is_object());
  const auto& members = v->as_object();
  // Both members named "b" are kept, in the order of the text.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.as_unsigned(), 1u);
  // end() is one past the value: the 1 is at offset 5.
  EXPECT_EQ(members[0].value.end(), 6u);
  EXPECT_EQ(members[1].key, "a");
  // key_end is the offset just after the key's closing quote, here that of the colon.
  EXPECT_EQ(members[1].key_end, 10u);
  EXPECT_EQ(members[1].value.as_array()[1].as_signed(), -3);
  // An array begins just after its opening bracket, which is at 11, but ends after its closing one
  // at 16. The same holds for objects.
  EXPECT_EQ(members[1].value.begin(), 12u);
  EXPECT_EQ(members[1].value.end(), 17u);
  EXPECT_EQ(members[2].value.as_string(), "x");
  EXPECT_EQ(members[3].value.as_floating(), 1.5);
  // find() gives the first of several equal members and a null pointer when there is none.
  EXPECT_EQ(v->find("b")->as_unsigned(), 1u);
  EXPECT_EQ(v->find("zz"), nullptr);
  EXPECT_EQ(v->end(), 34u);
  // The conversion follows the free-form rules instead: the later "b" replaces the first, so "x"
  // is left and the 1 is gone.
  EXPECT_EQ(json::to_free_form(*v).dump(), R"({"a":[2,-3],"b":"x","c":1.5})");
}

// A shape builds the values it marks as free-form values in the parse itself; a tagged shape
// applies from its tag on; everything else stays ordered, with its positions.
TEST(JsonRead, ShapeBuildsMarkedValuesFreeForm) {
  // The shapes refer to each other by pointer, and a constexpr object may hold only addresses of
  // objects with static storage; this is why all of them are static.
  static constexpr json::Shape free{.free_form = true};
  // The first child applies to object members named "x", the second to the array element at index
  // 2.
  static constexpr json::Shape::Child kind_children[] = {{"x", json::Shape::no_index, &free}, {{}, 2, &free}};
  static constexpr json::Shape kind{.children = kind_children};
  // by_tag picks the shape from the value of "t"; a null pointer means that everything stays
  // ordered.
  static constexpr json::Shape tagged{.tag = "t", .by_tag = [](std::string_view v) -> const json::Shape* {
                                        return v == "k" ? &kind : nullptr;
                                      }};

  auto doc = json::Document::parse(R"({"x":{"a":1},"t":"k","y":[1],"x":{"b":[2,{"c":3,"c":4}]},"x":5})",
                                   json::ExtraElements::trailing_characters, &tagged);
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& members = doc->root().as_object();
  ASSERT_EQ(members.size(), 5u);
  EXPECT_TRUE(members[0].value.is_object());  // before the tag: ordered
  EXPECT_TRUE(members[2].value.is_array());   // not marked
  ASSERT_TRUE(members[3].value.is_free_form());
  // Free-form rules hold all the way down, so of the two "c" members only the later is left.
  EXPECT_EQ(members[3].value.as_free_form().dump(), R"({"b":[2,{"c":4}]})");
  EXPECT_EQ(members[3].value.begin(), 34u);  // just after its opening bracket, like an ordered one
  EXPECT_EQ(members[3].value.end(), 56u);
  // The third "x" is marked as well, but only objects and arrays are built free-form.
  EXPECT_TRUE(members[4].value.kind() == json::Value::Kind::unsigned_integer);  // scalars stay ordered

  // In an array the leading string acts as the tag, so the child with index 2 applies: element 1
  // stays ordered and element 2 is free-form.
  auto array = json::Document::parse(R"(["k",{"a":1},{"b":2},"k"])", json::ExtraElements::trailing_characters, &tagged);
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->root().as_array()[1].is_object());
  EXPECT_TRUE(array->root().as_array()[2].is_free_form());
  // Free-form parts inside an ordered tree convert along with the rest, so the mixed value gives
  // the original text back.
  EXPECT_EQ(json::to_free_form(std::move(array->root())).dump(), R"(["k",{"a":1},{"b":2},"k"])");

  auto other = json::Document::parse(R"({"t":"other","x":{}})", json::ExtraElements::trailing_characters, &tagged);
  ASSERT_TRUE(other);
  // The tag "other" selects no shape, so "x" stays ordered although its name would match.
  EXPECT_TRUE(other->root().as_object()[1].value.is_object());
}

TEST(JsonRead, StripPosition) {
  EXPECT_EQ(json::strip_position("missing field `a` at line 1 column 2"), "missing field `a`");
  EXPECT_EQ(json::strip_position("plain"), "plain");
  // Only a complete position at the very end is removed. One without a column, or one followed by
  // more text, is taken as part of the message.
  EXPECT_EQ(json::strip_position("x at line 1"), "x at line 1");
  EXPECT_EQ(json::strip_position("x at line 1 column 2 more"), "x at line 1 column 2 more");
}

// ---------------------------------------------------------------------------------------------
// The record reader, on a test record.

namespace demo {

enum class Colour { red, green };

struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
};

// outer_record lists these fields in the same order, and the order of the table counts: the array
// form fills fields by it, so [1,null,false,[]] sets id, label, flag and items, and of several
// missing fields the first in the table is reported.
struct Outer {
  std::uint32_t id = 0;
  std::optional<std::string> label;
  bool flag = false;
  std::vector<Inner> items;
  // A default-built nlohmann value is null, so an absent "extra" and an explicit null look the
  // same; meta is the optional counterpart.
  nlohmann::json extra;
  std::optional<nlohmann::json> meta;
  double weight = 0;
  std::int64_t delta = 0;
  std::uint64_t size = 0;
  float ratio = 0;
  Colour colour = Colour::red;
};

// clang-format off
const json::Record<Inner> inner_record("struct Inner", {
    json::required<&Inner::name>("name"),
    json::optional<&Inner::count>("count"),
});
// clang-format on

runtime::Result<void> read_json(json::Value& in, Inner& out, const json::Context& cx) {
  // This overload lies in the namespace of Inner, which is what lets the elements of the items
  // vector be read by Inner's table.
  return inner_record.read(out, in, cx);
}

// Reads a name into the enumerator with the same index, so names must list the enumerators in
// declaration order: "green" is found at 1 and cast to Colour::green. A new colour needs a new
// name and a larger loop bound.
runtime::Result<void> read_json(json::Value& in, Colour& out, const json::Context& cx) {
  static constexpr std::string_view names[] = {"red", "green"};
  if (!in.is_string()) return std::unexpected(cx.invalid_type(in, "a colour"));
  for (std::size_t i = 0; i < 2; ++i) {
    if (in.as_string() == names[i]) {
      out = static_cast<Colour>(i);
      return {};
    }
  }
  // The whole list is passed on because the error names the choices: expected `red` or `green`.
  return std::unexpected(cx.unknown_variant(in.end(), in.as_string(), names));
}

// clang-format off
const json::Record<Outer> outer_record("struct Outer", {
    json::required<&Outer::id>("id"),
    json::optional<&Outer::label>("label"),
    json::defaulted<&Outer::flag>("flag"),
    json::required<&Outer::items>("items"),
    json::defaulted<&Outer::extra>("extra"),
    json::optional<&Outer::meta>("meta"),
    json::defaulted<&Outer::weight>("weight"),
    json::defaulted<&Outer::delta>("delta"),
    json::defaulted<&Outer::size>("size"),
    json::defaulted<&Outer::ratio>("ratio"),
    json::defaulted<&Outer::colour>("colour"),
});
// clang-format on

}  // namespace demo

namespace {

// Turns a decoded Outer, or the error, into one line, so that a table row can state the result of
// every field at once.
std::string outer_summary(std::string_view text, json::ExtraElements extra) {
  auto r = json::decode(text, demo::outer_record, extra);
  // Positions are cut here; ErrorsCarryThePositionOfTheirValue checks them on their own.
  if (!r) return std::string(json::strip_position(r.error().message()));
  std::string s = "id=" + std::to_string(r->id) + " label=" + r->label.value_or("-") +
                  " flag=" + (r->flag ? "1" : "0") + " items=";
  for (const auto& i : r->items) {
    // A dash stands for an absent optional, which keeps it apart from a count of 0.
    s += i.name + ":" + (i.count ? std::to_string(*i.count) : "-") + ",";
  }
  s += " extra=" + r->extra.dump() + " meta=" + (r->meta ? r->meta->dump() : "-");
  // describe() writes 2 as `2.0`, so the text shows that the integer in the input was stored as a
  // floating point number.
  s += " weight=" + json::describe(json::Value::make_floating(r->weight));
  s += " delta=" + std::to_string(r->delta) + " size=" + std::to_string(r->size);
  s += " ratio=" + json::describe(json::Value::make_floating(r->ratio));
  s += " colour=" + std::to_string(static_cast<int>(r->colour));
  return s;
}

}  // namespace

TEST(JsonRecord, Table) {
  // What a record looks like when only id and items are given; rows that must not change anything
  // else compare with it.
  const std::string base =
      "id=1 label=- flag=0 items= extra=null meta=- weight=floating point `0.0` "
      "delta=0 size=0 ratio=floating point `0.0` colour=0";
  struct Case {
    std::string input;
    std::string expected;
    json::ExtraElements extra = json::ExtraElements::trailing_characters;
  };
  // An optional field accepts null, a defaulted one may be absent but is still checked when
  // present, so "flag":null fails. A number of the right type that does not fit is an invalid
  // value, one of the wrong type an invalid type: 4294967296 is the first against 1.0 as the
  // second for u32. Unknown members are skipped, even when they repeat.
  const std::vector<Case> cases = {
      {R"({"id":1,"items":[]})", base},
      {R"({"items":[],"id":1,"unknown":{"x":[1,{}]},"Id":"x"})", base},
      {R"({"id":1,"items":[],"label":null,"meta":null})", base},
      {R"({"id":1,"items":[],"extra":null})", base},
      {R"({"id":1,"items":[{"name":"a"},["b",2]],"label":"L","flag":true,"extra":{"z":1,"a":[]},)"
       R"("meta":{"k":"v"},"weight":2,"delta":-5,"size":18446744073709551615,"ratio":0.5,"colour":"green"})",
       "id=1 label=L flag=1 items=a:-,b:2, extra={\"a\":[],\"z\":1} meta={\"k\":\"v\"} "
       "weight=floating point `2.0` delta=-5 size=18446744073709551615 ratio=floating point `0.5` colour=1"},
      // Missing fields: the first required one in declaration order, after every member.
      {R"({})", "missing field `id`"},
      {R"({"items":[]})", "missing field `id`"},
      {R"({"id":1})", "missing field `items`"},
      {R"({"flag":5})", "invalid type: integer `5`, expected a boolean"},
      // Duplicates, whatever the values.
      {R"({"id":1,"id":1,"items":[]})", "duplicate field `id`"},
      {R"({"label":null,"label":null})", "duplicate field `label`"},
      {R"({"x":1,"x":2,"id":1,"items":[]})", base},
      // Types.
      {R"({"id":"1","items":[]})", "invalid type: string \"1\", expected u32"},
      {R"({"id":1.0,"items":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":-1,"items":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":4294967296,"items":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":4294967295,"items":[]})",
       "id=4294967295 label=- flag=0 items= extra=null meta=- weight=floating point `0.0` "
       "delta=0 size=0 ratio=floating point `0.0` colour=0"},
      {R"({"id":null,"items":[]})", "invalid type: null, expected u32"},
      {R"({"id":1,"items":[],"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":1,"items":[{}]})", "missing field `name`"},
      {R"({"id":1,"items":[5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"id":1,"items":[],"label":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":1,"items":[],"weight":"x\"y"})", "invalid type: string \"x\\\"y\", expected f64"},
      {R"({"id":1,"items":[],"delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":1,"items":[],"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"items":[],"size":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":1,"items":[],"colour":"blue"})", "unknown variant `blue`, expected `red` or `green`"},
      {R"({"id":1,"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":[],"items":[]})", "invalid type: sequence, expected u32"},
      // The first failing member ends the read, before a missing field.
      {R"({"label":1})", "invalid type: integer `1`, expected a string"},
      // Array form.
      {R"([1,null,false,[]])", base},
      {R"([1])", "invalid length 3, expected struct Outer with 11 elements"},
      {R"([])", "invalid length 0, expected struct Outer with 11 elements"},
      {R"([1,null,false,[],null,null,0,0,0,0,"red"])", base},
      {R"([1,null,false,[],null,null,0,0,0,0,"red",7])", "trailing characters"},
      {R"([1,null,false,[],null,null,0,0,0,0,"red",7])", "invalid length 12, expected 11 elements in sequence",
       json::ExtraElements::invalid_length},
      {R"([1,null,null,[]])", "invalid type: null, expected a boolean"},
      {R"({"id":1,"items":[["a",1,2]]})", "trailing characters"},
      {R"({"id":1,"items":[["a",1,2]]})", "invalid length 3, expected 2 elements in sequence",
       json::ExtraElements::invalid_length},
      {R"({"id":1,"items":[[]]})", "invalid length 0, expected struct Inner with 2 elements"},
      // Other values.
      {R"("x")", "invalid type: string \"x\", expected struct Outer"},
      {R"(null)", "invalid type: null, expected struct Outer"},
      // Record errors before trailing characters; the first failure in text order otherwise.
      {R"({} x)", "missing field `id`"},
      {R"({"id":1,"items":[]} x)", "trailing characters"},
      {R"({"items":[]],"id":"x"})", "syntax error while parsing object - unexpected ']'; expected '}'"},
      {R"({"id":"x","items":[]], )", "invalid type: string \"x\", expected u32"},
  };
  // In the array form, fields past the end take their defaults until a required one comes up. [1]
  // sets id, leaves label and flag at their defaults and stops at items, index 3, hence "invalid
  // length 3"; [] already stops at id with length 0. Elements beyond the last field are reported
  // in one of two ways, as the row's extra value chooses.
  for (const auto& c : cases) {
    EXPECT_EQ(outer_summary(c.input, c.extra), c.expected) << "input: " << c.input;
  }
}

TEST(JsonRecord, ErrorsCarryThePositionOfTheirValue) {
  auto r = json::decode("{\"id\":1,\n \"items\":[],\n \"id\":2}", demo::outer_record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `id` at line 3 column 5");
  r = json::decode("{\"items\":[],\n\"id\":\"x\"}", demo::outer_record);
  ASSERT_FALSE(r);
  // A wrong value is reported at its last character; "x" with its quotes takes columns 6 to 8.
  EXPECT_EQ(r.error().message(), "invalid type: string \"x\", expected u32 at line 2 column 8");
  r = json::decode("{\"items\":[]}", demo::outer_record);
  ASSERT_FALSE(r);
  // That a field is missing is known only at the closing brace, the twelfth character.
  EXPECT_EQ(r.error().message(), "missing field `id` at line 1 column 12");
}

TEST(JsonRecord, DecodeOfPlainTypes) {
  auto v = json::decode<std::vector<std::string>>("[\"a\",\"b\"]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "b"}));
  // 255 is the largest value here. Numbers are checked against the width of the target type and
  // never cut down to fit, and the text names that type.
  auto u = json::decode<std::uint8_t>("256");
  ASSERT_FALSE(u);
  EXPECT_EQ(json::strip_position(u.error().message()), "invalid value: integer `256`, expected u8");
  // One below the smallest 32-bit number.
  auto i = json::decode<std::int32_t>("-2147483649");
  ASSERT_FALSE(i);
  EXPECT_EQ(json::strip_position(i.error().message()), "invalid value: integer `-2147483649`, expected i32");
  auto f = json::decode<float>("1");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 1.0f);
  // null is a successful read that gives an empty optional, so the Result and the optional must be
  // tested separately.
  auto o = json::decode<std::optional<std::string>>("null");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
}

TEST(JsonRecord, DescribeStrings) {
  // Newline and tab get their short escapes, other control characters their code in braces, and
  // quotes and backslashes a backslash.
  EXPECT_EQ(json::describe(json::Value::make_string("a\nb\t\x01\\")), "string \"a\\nb\\t\\u{1}\\\\\"");
  // The sign of a negative zero is kept.
  EXPECT_EQ(json::describe(json::Value::make_floating(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(json::describe(json::Value::make_floating(1e300)), "floating point `1e+300`");
  EXPECT_EQ(json::describe(json::Value::make_object()), "map");
}

TEST(JsonRecord, DecodeReportsTheFirstFailureInTextOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // decode() checks the record while it reads the text, so whichever fault comes first in the text
  // is reported. In {"id":1,"id": the second key is already a duplicate before its value turns out
  // to be missing. In {"items":[] the absent id is not reported, as it could still follow; only
  // the closing brace would settle that. Likewise [[ may yet become a complete Inner, so the end
  // of the text is the error.
  const std::vector<Case> cases = {
      // A record error before a syntax error wins ...
      {R"({"id":1,"id":)", "duplicate field `id`"},
      {R"({"id":1,"id")", "duplicate field `id`"},
      {R"({"id":"x","items":[}])", "invalid type: string \"x\", expected u32"},
      {R"({"id":1,"items":{"a":tru)", "invalid type: map, expected a sequence"},
      {R"({"id":1,"items":[{"name":5},)", "invalid type: integer `5`, expected a string"},
      {R"({"id":12)", "EOF while parsing an object"},
      {R"({"label":12)", "invalid type: integer `12`, expected a string"},
      // ... but what is only known at a closing bracket never comes before the syntax error.
      {R"({"items":[])", "EOF while parsing an object"},
      {R"({"id":1,"items":[[)", "EOF while parsing a list"},
      {R"({"id":)", "EOF while parsing a value"},
      {R"({"id":"abc)", "EOF while parsing a string"},
      {R"({"x":1,"x":)", "EOF while parsing a value"},
      {"   x", "syntax error while parsing value - invalid literal; last read: '   x'"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = json::decode(c.input, demo::outer_record);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(json::strip_position(r.error().message()), c.expected) << "input: " << c.input;
  }
  // The buffered reading (relay messages) reports the syntax error first.
  auto doc = json::Document::parse(R"({"id":1,"id":)");
  // Document::parse() knows nothing of the record, so the repeated id is no fault to it and only
  // the early end of the text is left to report.
  ASSERT_FALSE(doc);
  EXPECT_EQ(json::strip_position(doc.error().message()), "EOF while parsing a value");
}

// The same tables write their records.

namespace demo {

// Each member stands for one way of being written; the rules themselves are set in sent_record, so
// a change here needs the matching change there.
struct Sent {
  std::string id;
  std::optional<std::string> note;     // left out when absent
  std::optional<std::uint32_t> limit;  // null when absent
  std::vector<std::string> tags;       // left out when empty
  std::string secret;                  // read, never written
  std::vector<Inner> inner;            // written by Inner's own table
  std::optional<std::string> shown;    // only written: reading skips it
};

// Lets the writer find Inner's table from the type alone. type_identity carries the type without a
// value, and because Inner is its template argument, a lookup by argument also searches namespace
// demo. The table is returned by reference and lives as long as the program.
const json::Record<Inner>& json_record(std::type_identity<Inner>) { return inner_record; }

// clang-format off
const json::Record<Sent> sent_record("struct Sent", {
    json::required<&Sent::id>("say \"id\"\n"),
    json::optional<&Sent::note>("note"),
    json::optional<&Sent::limit, json::Written::null_if_absent>("limit"),
    json::defaulted<&Sent::tags, json::Written::unless_empty>("tags"),
    json::defaulted<&Sent::secret, json::Written::never>("secret"),
    json::defaulted<&Sent::inner>("inner"),
    json::written<&Sent::shown>("shown"),
});
// clang-format on

}  // namespace demo

TEST(JsonRecord, WritesItsFieldsInOrderAsEachSays) {
  struct Case {
    demo::Sent value;
    std::string compact;
    std::string indented;
  };
  // In the first row note, tags and shown are left out, limit becomes null, and inner is written
  // as [] because its entry has no rule for empty lists. secret is missing from both rows although
  // it is set. The name of the first field holds quotes and a newline, which shows that keys are
  // escaped like any other string.
  const std::vector<Case> cases = {
      {{.id = "a", .secret = "s"},
       R"({"say \"id\"\n":"a","limit":null,"inner":[]})",
       "{\n  \"say \\\"id\\\"\\n\": \"a\",\n  \"limit\": null,\n  \"inner\": []\n}"},
      {{.id = "b",
        .note = "n",
        .limit = 3,
        .tags = {"t"},
        .secret = "s",
        .inner = {{.name = "x", .count = 1}, {.name = "y"}},
        .shown = "v"},
       R"({"say \"id\"\n":"b","note":"n","limit":3,"tags":["t"],"inner":[{"name":"x","count":1},{"name":"y"}],"shown":"v"})",
       "{\n  \"say \\\"id\\\"\\n\": \"b\",\n  \"note\": \"n\",\n  \"limit\": 3,\n  \"tags\": [\n    \"t\"\n  ],\n"
       "  \"inner\": [\n    {\n      \"name\": \"x\",\n      \"count\": 1\n    },\n    {\n      \"name\": \"y\"\n"
       "    }\n  ],\n  \"shown\": \"v\"\n}"},
  };
  for (const auto& c : cases) {
    std::string compact;
    json::Writer w(compact);
    demo::sent_record.write(w, c.value);
    // The string is compared while the writer still exists, so all of the text must be in place
    // when write() returns.
    EXPECT_EQ(compact, c.compact);
    std::string indented;
    // The indented style differs only in white space: two spaces a level, a space after the colon,
    // and an empty list kept as [] on one line.
    json::Writer wi(indented, json::Style::indented);
    demo::sent_record.write(wi, c.value);
    EXPECT_EQ(indented, c.indented);
  }
  // A record whose namespace declares its table is written wherever it stands.
  EXPECT_EQ(json::compact_text(std::vector<demo::Inner>{{.name = "z"}}), R"([{"name":"z"}])");

  // A field only written is skipped on reading, whatever its value.
  auto read = json::decode(R"({"say \"id\"\n":"c","shown":[1],"secret":"k"})", demo::sent_record);
  // Only id is required here; the fields missing from this text take their defaults. Reading shown
  // as a string would have failed on [1].
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, "c");
  EXPECT_FALSE(read->shown);
  // Never written does not mean never read: secret is still taken from the input.
  EXPECT_EQ(read->secret, "k");
}
