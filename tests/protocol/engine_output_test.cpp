/*
 * Feeds JSON texts to the decoders for ASR and embedding output and checks what comes back. The
 * table tests pass each text through outcome, which folds a decode result into either "OK" or the
 * error message without its position, so a row is just an input and one expected string. The two
 * ValuesAndWrittenRows tests then look inside successful results: which members are set, which
 * stay absent, and how single rows look when written back as compact JSON. A text is read from
 * left to right, so a row with two mistakes expects the one that comes first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/engine_output.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace json = runtime::json;
using namespace protocol;

namespace {

// One table row. The input is an owning string because the nesting rows build theirs at run time
// from repeated brackets.
struct Case {
  std::string input;
  std::string expected;  // "OK" or the error text without its position
};

// The decoder is a template parameter because the two decode functions return results of different
// types; outcome only needs a test for success and an error with a message.
template <class F>
std::string outcome(F decode, std::string_view text) {
  auto r = decode(text);
  // The "OK" literal is converted to std::string here, as both branches of the conditional must
  // share one type.
  return r ? "OK" : std::string(json::strip_position(r.error().message()));
}

}  // namespace

// Objects may carry unknown keys, which are skipped, and null is fine for optional members but not
// for `text`. The array form fills members by position: the outer record may stop early, as in
// ["just text"], while an alignment row needs all five elements, so [null,"t",0,1] fails with
// length 4 even though its first element may be null. A duplicate key is reported as soon as the
// key is read, before its value, which is why the text cut off right after the second "text":
// still gives the duplicate error.
TEST(AsrOutput, Table) {
  // The edges covered are the u32 range, where 4294967295 passes and 4294967296 and -1 fail, and
  // the nesting limit. The object itself counts as one level: with 126 arrays inside it the depth
  // is 127 and passes, with 127 arrays it is 128 and fails.
  const std::vector<Case> cases = {
      {R"({"text":"hi"})", "OK"},
      {R"({"text":""})", "OK"},
      {R"({"text":"hi","language":null,"duration_seconds":null,"token_alignments":null,"sentence_alignments":null})",
       "OK"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({})", "missing field `text`"},
      {R"({"text":"a","text":"a"})", "duplicate field `text`"},
      {R"({"text":"a","text":)", "duplicate field `text`"},
      {R"({"text":5,"language":tru)", "invalid type: integer `5`, expected a string"},
      {R"({"language":"en","text":"a")", "EOF while parsing an object"},
      {R"({"language":null,"text":"a","language":"en"})", "duplicate field `language`"},
      {R"({"text":"a","other":{"x":[1,2,{"y":null}]},"more":[]})", "OK"},
      {R"({"text":"a","duration_seconds":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"text":"a","token_alignments":[{"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "OK"},
      {R"({"text":"a","token_alignments":[{"id":4294967295,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "OK"},
      {R"({"text":"a","token_alignments":[{"id":-1,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"text":"a","token_alignments":[{"id":4294967296,"text":"t","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","token_alignments":[{"text":"t","duration_seconds":1}]})", "missing field `start_seconds`"},
      {R"({"text":"a","token_alignments":[[null,"t",0,1]]})",
       "invalid length 4, expected struct AsrTokenAlignment with 5 elements"},
      {R"({"text":"a","token_alignments":[[]]})",
       "invalid length 0, expected struct AsrTokenAlignment with 5 elements"},
      {R"({"text":"a","sentence_alignments":[["s",0,1,1,[[]]]]})",
       "invalid length 0, expected struct AsrTokenAlignment with 5 elements"},
      {R"({"text":"a","token_alignments":[[7,"t",0,1,1]]})", "OK"},
      {R"({"text":"a","token_alignments":[[null,"t",0,1,1]]})", "OK"},
      {R"({"text":"a","token_alignments":[[null,"t",0,1,1,9]]})", "trailing characters"},
      {R"({"text":"a","sentence_alignments":[{"text":"s","start_seconds":0,"duration_seconds":1,"end_seconds":1}]})",
       "missing field `tokens`"},
      {R"({"text":"a","sentence_alignments":[{"text":"s","start_seconds":0,"duration_seconds":1,"end_seconds":1,"tokens":[]}]})",
       "OK"},
      {R"({"text":"a","sentence_alignments":[["s",0,1,1]]})",
       "invalid length 4, expected struct AsrSentenceAlignment with 5 elements"},
      {R"({"text":"a","sentence_alignments":[5]})", "invalid type: integer `5`, expected struct AsrSentenceAlignment"},
      {R"({"text":"a","token_alignments":[true]})", "invalid type: boolean `true`, expected struct AsrTokenAlignment"},
      {R"(["just text"])", "OK"},
      {R"(["t",null,null,null,null])", "OK"},
      {R"(["t",null,null,null,null,null])", "trailing characters"},
      {R"([])", "invalid length 0, expected struct AsrOutput with 5 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct AsrOutput"},
      {"{\"text\":\"a\"}\n", "OK"},
      {"{\"text\":\"a\"} {\"text\":\"b\"}", "trailing characters"},
      {"{\"text\":\"a\"}.", "trailing characters"},
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {"{\"text\":\"a\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", "OK"},
      {"{\"text\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_asr_output, c.input), c.expected) << c.input;
}

// Covers what the table cannot see: a row that says "OK" proves nothing about the values stored.
TEST(AsrOutput, ValuesAndWrittenRows) {
  auto r = decode_asr_output(
      R"({"text":"hello","language":"en","duration_seconds":1.5,)"
      R"("token_alignments":[{"text":"he","start_seconds":0,"duration_seconds":0.5,"end_seconds":0.5},)"
      R"({"id":7,"text":"llo","start_seconds":0.5,"duration_seconds":0.5,"end_seconds":1}],)"
      R"("sentence_alignments":[{"text":"hello","start_seconds":0,"duration_seconds":1,"end_seconds":1,"tokens":[]}]})");
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello");
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // presence check is needed.
  EXPECT_EQ(r->language, "en");
  EXPECT_EQ(r->duration_seconds, 1.5);
  ASSERT_TRUE(r->token_alignments);
  ASSERT_EQ(r->token_alignments->size(), 2u);
  // The first token has no id in the input and must stay absent rather than become 0; the written
  // text below then leaves the key out.
  EXPECT_FALSE((*r->token_alignments)[0].id);
  EXPECT_EQ((*r->token_alignments)[1].id, 7u);
  // The input has 0 for start_seconds, but the member is a double, so it is written as 0.0.
  EXPECT_EQ(json::compact_text((*r->token_alignments)[0]),
            R"({"text":"he","start_seconds":0.0,"duration_seconds":0.5,"end_seconds":0.5})");
  EXPECT_EQ(json::compact_text((*r->token_alignments)[1]),
            R"({"id":7,"text":"llo","start_seconds":0.5,"duration_seconds":0.5,"end_seconds":1.0})");
  ASSERT_TRUE(r->sentence_alignments);
  // An empty token list is still written as [], unlike an absent id, whose key disappears.
  EXPECT_EQ(json::compact_text((*r->sentence_alignments)[0]),
            R"({"text":"hello","start_seconds":0.0,"duration_seconds":1.0,"end_seconds":1.0,"tokens":[]})");

  // With `text` alone each optional member stays empty, so a caller can tell "not reported" from
  // an empty list.
  auto only = decode_asr_output(R"({"text":"x"})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->language);
  EXPECT_FALSE(only->duration_seconds);
  EXPECT_FALSE(only->token_alignments);
  EXPECT_FALSE(only->sentence_alignments);
  EXPECT_EQ(decode_asr_output(R"(["just text"])")->text, "just text");

  // Positional initialisation relies on the member order text, start, duration, end, tokens, and
  // on id coming first in the token; it is the same order in which the keys are written.
  AsrSentenceAlignment s{"s", 0, 1, 1, {AsrTokenAlignment{1, "t", 0, 1, 1}}};
  EXPECT_EQ(json::compact_text(s),
            R"({"text":"s","start_seconds":0.0,"duration_seconds":1.0,"end_seconds":1.0,)"
            R"("tokens":[{"id":1,"text":"t","start_seconds":0.0,"duration_seconds":1.0,"end_seconds":1.0}]})");
}

// `data` is required yet comes last in the array form, after two members that may be missing. So
// [] and ["m"] both report length 2: reading moves past the absent model and dimensions and stops
// at position 2, where nothing can stand in for `data`.
TEST(EmbedOutput, Table) {
  const std::vector<Case> cases = {
      {R"({"data":[]})", "OK"},
      {R"({})", "missing field `data`"},
      {R"({"model":null,"dimensions":null,"data":[]})", "OK"},
      {R"({"data":null})", "invalid type: null, expected a sequence"},
      {R"({"dimensions":-1,"data":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"data":[{"index":2.5,"embedding":[]}]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"data":[{"index":0}]})", "missing field `embedding`"},
      {R"({"data":[{"embedding":[]}]})", "missing field `index`"},
      {R"({"data":[{"index":0,"embedding":[1,"x"]}]})", "invalid type: string \"x\", expected f64"},
      {R"({"data":[{"index":0,"embedding":[],"index":1}]})", "duplicate field `index`"},
      {R"({"data":[[0,[]]]})", "OK"},
      {R"({"data":[[0]]})", "invalid length 1, expected struct EmbedDataRow with 2 elements"},
      {R"({"data":[[0,[],1]]})", "trailing characters"},
      {R"({"data":[5]})", "invalid type: integer `5`, expected struct EmbedDataRow"},
      {R"([null,null,[]])", "OK"},
      {R"([])", "invalid length 2, expected struct EmbedOutput with 3 elements"},
      {R"([null,null])", "invalid length 2, expected struct EmbedOutput with 3 elements"},
      {R"(["m"])", "invalid length 2, expected struct EmbedOutput with 3 elements"},
      {R"([null,null,[],1])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected struct EmbedOutput"},
      {"{\"data\":[]}\n", "OK"},
      {"{\"data\":[]}[]", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_embed_output, c.input), c.expected) << c.input;
}

TEST(EmbedOutput, ValuesAndWrittenRows) {
  // The rows are given with index 1 before index 0, so the checks below also show that decoding
  // keeps the order of the input and does not sort by index.
  auto r = decode_embed_output(
      R"({"model":"m","dimensions":2,"data":[{"index":1,"embedding":[1,2]},{"index":0,"embedding":[-0.5,1e-7]}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->dimensions, 2u);
  ASSERT_EQ(r->data.size(), 2u);
  EXPECT_EQ(r->data[0].index, 1u);
  // The extra parentheses keep the comma inside the braces from being taken as a macro argument
  // separator.
  EXPECT_EQ(r->data[0].embedding, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(json::compact_text(r->data[0]), R"({"index":1,"embedding":[1.0,2.0]})");
  // The exponent is written with at least two digits, so 1e-7 comes back as 1e-07.
  EXPECT_EQ(json::compact_text(r->data[1]), R"({"index":0,"embedding":[-0.5,1e-07]})");
  // An empty list is a valid result, distinct from the missing field error for {} in the table.
  auto empty = decode_embed_output(R"({"data":[]})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->model);
  EXPECT_FALSE(empty->dimensions);
  EXPECT_TRUE(empty->data.empty());
}
