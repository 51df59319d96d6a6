/*
 * Checks the JSON writer by comparing whole output strings, so escaping, number format, spacing
 * and member order are all pinned byte for byte. Strings and doubles go through the append
 * functions directly; parsed or hand-built values go through the compact and indented forms. A
 * small record with its own write_json shows how user types reach the same Writer, and which
 * absent members are left out. Output is appended to a caller's string, so tests that reuse one
 * clear it first.
 */
#include "runtime/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/utf8.hpp"

namespace {

using nlohmann::json;
using runtime::json::Style;
using runtime::json::Writer;

// The result includes the surrounding quotes, because append_string writes them too; expected
// values must therefore carry them.
std::string escaped(std::string_view s) {
  std::string out;
  runtime::json::append_string(out, s);
  return out;
}

TEST(JsonWriteString, EscapesOnlyWhatTheRulesName) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"tab\tline\nbyte\x01", R"("tab\tline\nbyte\u0001")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonWriteString, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The first input is split into two literals because a hex escape takes every hex digit that
  // follows, and the b would be read as part of it. A sequence that starts well but is cut short
  // counts as one error: e2 82 gives one replacement. A byte that can't continue its lead makes
  // each byte fail alone: ed a0 80 gives three.
  const std::vector<Case> cases = {
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xc0\xaf", fffd + fffd},                        // overlong: two bad single bytes
      {"\xed\xa0\x80", fffd + fffd + fffd},             // surrogate
      {"x\xe2\x82", "x" + fffd},                        // cut at the end
      {"\xe2\x82x", fffd + "x"},                        // cut in the middle
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string text = escaped(c.in);
    EXPECT_EQ(text, "\"" + c.out + "\"");
    EXPECT_TRUE(runtime::utf8::valid(text));
  }
}

TEST(JsonWriteNumber, F64IsShortestRoundTripWithKindKept) {
  struct Case {
    double in;
    std::string out;
  };
  // A whole value keeps a fraction, so 1.0 doesn't turn into 1. Digits stop as soon as they
  // identify the double: 0.1 needs one, while 0.30000000000000004 needs seventeen. JSON has no
  // spelling for NaN or the infinities, hence null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {123456789.0, "123456789.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    runtime::json::append_f64(out, c.in);
    EXPECT_EQ(out, c.out);
    // The null written for non-finite input can't be read back as a double, so the round trip
    // covers finite values.
    if (std::isfinite(c.in)) {
      const json back = json::parse(out);
      // Without the kept fraction or exponent the parser would give an integer here, and the kind
      // would be lost.
      EXPECT_TRUE(back.is_number_float()) << out;
      // Negative zero equals zero in this comparison, so its sign is held by the text check above.
      EXPECT_EQ(back.get<double>(), c.in) << out;
    }
  }
}

TEST(JsonWriteNumber, IntegersAndF32) {
  std::string out;
  Writer w(out);
  // These are the ends of the 64-bit ranges plus 2^53 + 1, which no double can hold: a detour
  // through double would print 9007199254740992. The minimum is written as a subtraction because
  // its magnitude doesn't fit a signed literal.
  w.write(std::vector<json>{json(std::uint64_t{18446744073709551615u}), json(std::int64_t{-9223372036854775807 - 1}),
                            json(std::uint64_t{9007199254740993u})});
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,9007199254740993]");

  out.clear();
  Writer f(out);
  // Floats must be formatted at their own precision. Widened to double first, 0.1f would come out
  // as 0.10000000149011612.
  f.write(std::vector<float>{0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(out, "[0.1,1.0,null]");
}

TEST(JsonWriteFreeForm, CompactSortedAndKindsKept) {
  const json v = json::parse(R"({"b":1,"a":[true,null,-3,2.50,{}],"c":{"z":[],"y":"\u0001"}})");
  EXPECT_EQ(runtime::json::compact(v), R"({"a":[true,null,-3,2.5,{}],"b":1,"c":{"y":"\u0001","z":[]}})");
  EXPECT_EQ(runtime::json::compact(json(5)), "5");
  EXPECT_EQ(runtime::json::compact(json(3.0)), "3.0");
  EXPECT_EQ(runtime::json::compact(json::object()), "{}");
  EXPECT_EQ(runtime::json::compact(json()), "null");
}

TEST(JsonWriteFreeForm, DeepNestingNeedsNoStack) {
  // Built by hand (a reader would refuse it), deeper than recursion could take.
  constexpr std::size_t depth = 100000;
  // The innermost array plus one wrapper per round makes depth + 1 pairs of brackets. Moving at
  // each step avoids copying the whole nest again and again.
  json v = json::array();
  for (std::size_t i = 0; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = runtime::json::compact(v);
  EXPECT_EQ(text, std::string(depth + 1, '[') + std::string(depth + 1, ']'));
}

TEST(JsonWriteIndented, LayoutOfNestedValues) {
  const json v = json::parse(R"({"b":{"x":1,"e":{},"l":[]},"a":[1,{"k":"v"},[]],"s":"t"})");
  EXPECT_EQ(runtime::json::indented(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"e\": {},\n"
            "    \"l\": [],\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"s\": \"t\"\n"
            "}");
  EXPECT_EQ(runtime::json::indented(json::object()), "{}");
  EXPECT_EQ(runtime::json::indented(json(2.0)), "2.0");
}

struct Sample {
  std::string name;
  std::optional<std::string> label;
  std::optional<double> ratio;
  std::vector<int> items;
  std::vector<int> tags;
};
// Members appear in the order of these calls, not sorted as in a free-form object. The writer's
// templates find this overload through the namespace of Sample, so the two must stay in the same
// namespace.
void write_json(Writer& w, const Sample& s) {
  w.begin_object();
  w.member("name", s.name);
  w.member_if("label", s.label);
  w.member_if("ratio", s.ratio);
  w.member("items", s.items);
  w.member_unless_empty("tags", s.tags);
  w.end_object();
}

TEST(JsonWriteRecord, MembersAndOmissionRules) {
  EXPECT_EQ(runtime::json::compact_text(Sample{.name = "n"}), R"({"name":"n","items":[]})");
  // A ratio that is present but NaN stays as a null member, unlike an absent one, which is dropped
  // together with its key.
  EXPECT_EQ(runtime::json::compact_text(
                Sample{.name = "n", .label = "l", .ratio = std::nan(""), .items = {1, -2}, .tags = {3}}),
            R"({"name":"n","label":"l","ratio":null,"items":[1,-2],"tags":[3]})");
  EXPECT_EQ(runtime::json::indented_text(std::vector<Sample>{Sample{.name = "n"}}),
            "[\n  {\n    \"name\": \"n\",\n    \"items\": []\n  }\n]");
  // An absent optional in value position (not a member) is null.
  EXPECT_EQ(runtime::json::compact_text(std::vector<std::optional<int>>{std::nullopt, 4}), "[null,4]");
}

TEST(JsonWriteRecord, AppendsToExistingText) {
  std::string out = "prefix:";
  Writer w(out);
  w.write(std::string("x"));
  EXPECT_EQ(out, "prefix:\"x\"");
}

}  // namespace
