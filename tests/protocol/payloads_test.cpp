/*
 * Checks the request records that arrive in relay messages. read_record decodes one record on its
 * own, and error_of reduces the result to "OK" or the message without its position, which the
 * tables compare row by row. Separate tests read the decoded values, the defaults and the
 * shortened quotes in errors about very long input. The chat request is different: its keys lie
 * directly in the message, so that test goes through decode_server_message instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/payloads.hpp"
#include "protocol/server_message.hpp"
#include "runtime/json_read.hpp"

namespace json = runtime::json;
using namespace protocol;

namespace {

// Reads a record as the relay message reader does (extra array elements: invalid length).
template <class T>
runtime::Result<T> read_record(std::string_view text) {
  // This mode decides the error for arrays that are too long: a JobRequest with 17 elements gives
  // "invalid length 17, expected 16 elements in sequence", where the engine output decoders report
  // "trailing characters".
  return json::decode<T>(text, json::ExtraElements::invalid_length);
}

// T appears only in the body, so each call has to name the record type explicitly.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_record<T>(text);
  if (r) return "OK";
  return std::string(json::strip_position(r.error().message()));
}

// Same shape for all the tables here; the record type is chosen in the loop that runs the table,
// not in the row.
struct Case {
  std::string input;
  std::string expected;  // "OK" or the error text
};

}  // namespace

// `kind` can be a string or an object with a single key naming the variant. The value under that
// key must carry nothing: null and {} pass, 1 does not. Leaving `kind` out selects a default, but
// an explicit null is an error. Names are matched exactly, so "Image" is an unknown variant and a
// key "Prompt" is skipped as unknown.
TEST(JobRequest, Table) {
  // In the array form the first member has a default and the second, `prompt`, has none, so []
  // reports length 1 rather than 0. Four elements end before `height`, hence length 4; five are
  // enough, because everything after it may be missing. A sixth element of null fails, since
  // `steps` has a default but does not accept null. Numbers with a fraction or an exponent are
  // never taken as integers, even when whole: 5e2 is reported as 500.0.
  const std::vector<Case> cases = {
      {R"({"prompt":"p","width":1,"height":2})", "OK"},
      {R"({"kind":null,"prompt":"p","width":1,"height":2})", "invalid type: null, expected string or map"},
      {R"({"kind":5,"prompt":"p","width":1,"height":2})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":[],"prompt":"p","width":1,"height":2})", "invalid type: sequence, expected string or map"},
      {R"({"kind":"Image","prompt":"p","width":1,"height":2})",
       "unknown variant `Image`, expected one of `image`, `music`, `video`"},
      {R"({"kind":{},"prompt":"p","width":1,"height":2})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"video":null,"music":null},"prompt":"p","width":1,"height":2})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":{"film":null},"prompt":"p","width":1,"height":2})",
       "unknown variant `film`, expected one of `image`, `music`, `video`"},
      {R"({"kind":{"video":1},"prompt":"p","width":1,"height":2})", "invalid type: integer `1`, expected unit variant"},
      {R"({"kind":{"video":{}},"prompt":"p","width":1,"height":2})", "OK"},
      {R"({"prompt":"p","width":1,"height":2,"steps":null})", "invalid type: null, expected u32"},
      {R"({"prompt":"p","width":512.0,"height":2})", "invalid type: floating point `512.0`, expected u32"},
      {R"({"prompt":"p","width":-1,"height":2})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","width":4294967296,"height":2})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"p","width":5e2,"height":2})", "invalid type: floating point `500.0`, expected u32"},
      {R"({"prompt":"p","width":"512","height":2})", "invalid type: string \"512\", expected u32"},
      {R"({"prompt":"p","width":1,"height":2,"seed":-5})", "OK"},
      {R"({"prompt":"p","width":1,"height":2,"seed":null})", "OK"},
      {R"({"prompt":"p","width":1,"height":2,"seed":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"prompt":"p","width":1,"height":2,"input_strength":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"prompt":"p","width":1,"height":2,"reference_image_urls":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"prompt":"p","width":1,"height":2,"reference_image_urls":{}})", "invalid type: map, expected a sequence"},
      {R"({"height":2})", "missing field `prompt`"},
      {R"({"width":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"prompt":"a","prompt":"a","width":1,"height":2})", "duplicate field `prompt`"},
      {R"({"prompt":"p","width":1,"height":2,"other":{"x":[null]},"more":null,"Prompt":1})", "OK"},
      {R"(["image","p",null,512,512])", "OK"},
      {R"(["image","p",null,512])", "invalid length 4, expected struct JobRequest with 16 elements"},
      {R"([])", "invalid length 1, expected struct JobRequest with 16 elements"},
      {R"(["image","p",null,1,2,0,null,null,null,null,null,null,null,null,null,null])", "OK"},
      {R"(["image","p",null,1,2,0,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 17, expected 16 elements in sequence"},
      {R"(["image","p",null,1,2,null])", "invalid type: null, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct JobRequest"},
      {R"(null)", "invalid type: null, expected struct JobRequest"},
  };
  // The streamed input names the failing row, and the loop carries on to the others.
  for (const auto& c : cases) EXPECT_EQ(error_of<JobRequest>(c.input), c.expected) << c.input;
}

// A relay frame of 16 MiB with a bad value: the error text quotes only its start.
TEST(JobRequest, HugeBadValuesAreQuotedShort) {
  // 16u << 20 is 16777216 characters, each one byte, so the place of the cut can be counted
  // directly.
  const std::string huge(16u << 20, 'k');
  // The quoted part ends after 200 bytes; the dots come on top of that.
  const std::string cut = std::string(200, 'k') + "...";
  EXPECT_EQ(error_of<JobRequest>(R"({"kind":")" + huge + R"(","prompt":"p","width":1,"height":2})"),
            "unknown variant `" + cut + "`, expected one of `image`, `music`, `video`");
  // The same limit has to hold when the long text is the key inside the object form of `kind`.
  EXPECT_EQ(error_of<JobRequest>(R"({"kind":{")" + huge + R"(":null},"prompt":"p","width":1,"height":2})"),
            "unknown variant `" + cut + "`, expected one of `image`, `music`, `video`");
  // For a string of the wrong type the dots come after the closing quote, whereas for an unknown
  // variant they stand inside the backquotes.
  EXPECT_EQ(error_of<JobRequest>(R"({"prompt":"p","width":")" + huge + R"(","height":2})"),
            "invalid type: string \"" + std::string(200, 'k') + "\"..., expected u32");
  // A cut never splits a character.
  std::string accents = "a";
  // Builds one single-byte letter followed by 150 two-byte characters, 301 bytes in all. The
  // leading letter shifts the others so that a character starts at byte 200 and ends at byte 201,
  // right across the limit.
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const auto text = error_of<JobRequest>(R"({"kind":")" + accents + R"(","prompt":"p","width":1,"height":2})");
  // One letter and 99 whole characters make 199 bytes; the next character would need 201, so the
  // quote ends one byte short of the limit.
  EXPECT_EQ(text, "unknown variant `" + accents.substr(0, 199) + "...`, expected one of `image`, `music`, `video`");
}

TEST(JobRequest, Values) {
  // Only the required members are given, so the checks below are on the defaults: `kind` is image,
  // `steps` is 0 and `seed` is absent rather than 0.
  auto r = read_record<JobRequest>(R"({"prompt":"p","width":1,"height":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, JobKind::image);
  EXPECT_EQ(r->steps, 0u);
  EXPECT_FALSE(r->seed);
  // Uses the object form of `kind` and whole numbers for input_strength and duration_seconds,
  // which must be accepted for floating point members.
  r = read_record<JobRequest>(
      R"({"kind":{"video":null},"prompt":"p","width":1,"height":2,"input_strength":1,"seed":-3,)"
      R"("duration_seconds":2,"fps":24,"num_frames":48,"lyrics":"l","model":"m",)"
      R"("reference_image_urls":["a"],"negative_prompt":"n","steps":30})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, JobKind::video);
  EXPECT_EQ(r->input_strength, 1.0f);
  EXPECT_EQ(r->seed, -3);
  EXPECT_EQ(r->duration_seconds, 2.0);
  EXPECT_EQ(r->fps, 24u);
  EXPECT_EQ(r->num_frames, 48u);
  EXPECT_EQ(r->lyrics, "l");
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->negative_prompt, "n");
  EXPECT_EQ(r->steps, 30u);
  ASSERT_TRUE(r->reference_image_urls);
  EXPECT_EQ(r->reference_image_urls->size(), 1u);
  // Elements four and five land in width and height, and the members past the end get the same
  // defaults as missing keys do.
  r = read_record<JobRequest>(R"(["image","p",null,512,512])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 512u);
  EXPECT_EQ(r->height, 512u);
  EXPECT_EQ(r->steps, 0u);
  EXPECT_EQ(read_record<JobRequest>(R"({"kind":"music","prompt":"p","width":1,"height":2})")->kind, JobKind::music);
  EXPECT_EQ(to_string(JobKind::video), "video");
}

// One table for each of the smaller request records, followed for some by checks on decoded
// values.
TEST(AsrEmbedChatGraph, Table) {
  // `audio_url` is first and required, so [] reports length 0 and ["u"] is complete. `task` and
  // `max_tokens` have defaults but refuse null.
  const std::vector<Case> asr = {
      {R"({"audio_url":"u"})", "OK"},
      {R"({"audio_url":"u","task":null})", "invalid type: null, expected a string"},
      {R"({"audio_url":"u","max_tokens":null})", "invalid type: null, expected u32"},
      {R"({})", "missing field `audio_url`"},
      {R"([])", "invalid length 0, expected struct AsrRequest with 4 elements"},
      {R"(["u"])", "OK"},
      {R"(["u",null,"t",1,2])", "invalid length 5, expected 4 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct AsrRequest"},
  };
  for (const auto& c : asr) EXPECT_EQ(error_of<AsrRequest>(c.input), c.expected) << c.input;
  // A missing task becomes "transcribe" and a missing max_tokens 0, so neither can be told apart
  // from a request that states those values; a missing language stays visible as absent.
  auto a = read_record<AsrRequest>(R"({"audio_url":"u"})");
  EXPECT_EQ(a->task, "transcribe");
  EXPECT_EQ(a->max_tokens, 0u);
  EXPECT_FALSE(a->language);
  EXPECT_EQ(read_record<AsrRequest>(R"({"audio_url":"u","task":"translate","language":"de"})")->task, "translate");

  // [["a"]] fills `texts` and then ends where `model` is required, which gives length 1.
  const std::vector<Case> embed = {
      {R"({"texts":[],"model":"m"})", "OK"},
      {R"({"texts":[]})", "missing field `model`"},
      {R"({"texts":[1],"model":"m"})", "invalid type: integer `1`, expected a string"},
      {R"([["a"]])", "invalid length 1, expected struct EmbedRequest with 3 elements"},
      {R"({"texts":["a"],"model":"m","max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(true)", "invalid type: boolean `true`, expected struct EmbedRequest"},
  };
  for (const auto& c : embed) EXPECT_EQ(error_of<EmbedRequest>(c.input), c.expected) << c.input;
  EXPECT_EQ(read_record<EmbedRequest>(R"({"texts":["a","b"],"model":"m"})")->texts.size(), 2u);

  // `role` is any string: it is not matched against a list, so "anything" decodes.
  const std::vector<Case> message = {
      {R"({"role":"anything","content":"c"})", "OK"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"(["user"])", "invalid length 1, expected struct ChatMessage with 3 elements"},
      {R"(["user","c"])", "OK"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatMessage"},
  };
  for (const auto& c : message) EXPECT_EQ(error_of<ChatMessage>(c.input), c.expected) << c.input;

  // All four members are required. Elements are decoded as they are reached, so [1] fails on the
  // type of its first element before the missing ones are noticed.
  const std::vector<Case> bundle = {
      {R"({"path":"p","url":"u","sha256":"s","size_bytes":1})", "OK"},
      {R"({"path":"p","url":"u","sha256":"s"})", "missing field `size_bytes`"},
      {R"({"path":"p","url":"u","sha256":"s","size_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["p","u","s"])", "invalid length 3, expected struct GraphBundleFile with 4 elements"},
      {R"(["p","u","s",1,2])", "invalid length 5, expected 4 elements in sequence"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(null)", "invalid type: null, expected struct GraphBundleFile"},
  };
  for (const auto& c : bundle) EXPECT_EQ(error_of<GraphBundleFile>(c.input), c.expected) << c.input;
}

// `inputs` and `options` may be missing or null, but `assets` may only be missing. The five
// members of an asset are all optional, so both {} and [] are valid assets. In array form this
// means ["p","c",null,null] passes and one more null, now in the place of `assets`, fails.
TEST(ToolRequest, Table) {
  const std::vector<Case> cases = {
      {R"({"plugin":"p","command":"c"})", "OK"},
      {R"({"plugin":"p","command":"c","inputs":null,"options":null})", "OK"},
      {R"({"plugin":"p","command":"c","assets":null})", "invalid type: null, expected a sequence"},
      {R"({"plugin":"p","command":"c","assets":[{}]})", "OK"},
      {R"({"plugin":"p","command":"c","assets":[[]]})", "OK"},
      {R"({"plugin":"p","command":"c","assets":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"plugin":"p","command":"c","assets":[5]})", "invalid type: integer `5`, expected struct ToolInputAsset"},
      {R"({"plugin":"p","command":"c","assets":[[null,null,null,null,null,null]]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"plugin":"p"})", "missing field `command`"},
      {R"(["p"])", "invalid length 1, expected struct ToolRequest with 5 elements"},
      {R"(["p","c",null,null])", "OK"},
      {R"(["p","c",null,null,null])", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct ToolRequest with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ToolRequest>(c.input), c.expected) << c.input;

  auto t = read_record<ToolRequest>(R"({"plugin":"p","command":"c"})");
  ASSERT_TRUE(t);
  // Missing inputs and options are held as a JSON null, not as an empty object.
  EXPECT_TRUE(t->inputs.is_null());
  EXPECT_TRUE(t->options.is_null());
  EXPECT_TRUE(t->assets.empty());
  // `options` repeats the key "b" on purpose. Within free-form JSON the last value wins, so 3
  // replaces 1, while a repeated member of a record is an error.
  t = read_record<ToolRequest>(R"({"plugin":"p","command":"c","inputs":5,"options":{"b":1,"a":2,"b":3},)"
                               R"("assets":[{"name":"n","url":"u","path":null,"content_type":"t","metadata":null},)"
                               R"({"metadata":{"k":[1,-1,1.5]}}]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->inputs, nlohmann::json(5));
  // The equality above would hold for a signed 5 as well, as nlohmann::json compares numbers by
  // value, so the stored number type is checked separately.
  EXPECT_TRUE(t->inputs.is_number_unsigned());
  // The dump shows the keys sorted, whatever their order in the request.
  EXPECT_EQ(t->options.dump(), R"({"a":2,"b":3})");
  ASSERT_EQ(t->assets.size(), 2u);
  EXPECT_EQ(t->assets[0].name, "n");
  EXPECT_EQ(t->assets[0].url, "u");
  EXPECT_FALSE(t->assets[0].path);
  EXPECT_EQ(t->assets[0].content_type, "t");
  // A null metadata leaves the optional empty; it does not become a present value holding JSON
  // null.
  EXPECT_FALSE(t->assets[0].metadata);
  ASSERT_TRUE(t->assets[1].metadata);
  EXPECT_EQ(t->assets[1].metadata->dump(), R"({"k":[1,-1,1.5]})");
  // The element checked is -1, which must stay an integer and not turn into a floating point
  // number.
  EXPECT_TRUE((*t->assets[1].metadata)["k"][1].is_number_integer());
}

// The request has no object of its own here: its members stand beside `type` and `chat_id`.
// Unknown keys are still skipped and duplicates still refused, and a fault inside a nested chat
// message surfaces as the error of the whole message.
TEST(ChatRequest, KeysSpreadInTheMessage) {
  const std::vector<Case> cases = {
      {R"({"type":"chat_request","chat_id":"c","messages":[]})", "OK"},
      {R"({"type":"chat_request","chat_id":"c","Messages":[]})", "missing field `messages`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"whatever":{"a":1}})", "OK"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"temperature":null,"model":null})", "OK"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"model":"a","model":"b"})", "duplicate field `model`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[{"content":"x"}]})", "missing field `role`"},
  };
  for (const auto& c : cases) {
    // Decodes the full message, so these rows also depend on `type` selecting the chat request.
    auto m = decode_server_message(c.input);
    EXPECT_EQ(m ? "OK" : std::string(json::strip_position(m.error().message())), c.expected) << c.input;
  }
}
