/*
 * Runs JSON texts through decode_server_message and checks the kind, the field values or the exact
 * error text that comes back. A helper first folds each decode result into one short string, so a
 * large table can cover accepted and rejected inputs alike; the later tests read the decoded
 * structs for what that string leaves out, namely values, defaults and error positions. Messages
 * come in two forms, an object with a "type" member anywhere in it, or an array that starts with
 * the kind. The tests share just constants and pure helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/server_message.hpp"
#include "runtime/json_read.hpp"

using protocol::decode_server_message;
using protocol::ServerMessage;

namespace {

// The kind's wire name ("other" for Other), or "ERR " and the error text without its position.
std::string outcome(std::string_view text) {
  auto m = decode_server_message(text);
  // Errors get a prefix so that a row can't confuse an error with a kind's name. The position is
  // dropped here so that rows stay valid when their input is reworded; ErrorTextsCarryThePosition
  // checks the positions instead.
  if (!m) return "ERR " + std::string(runtime::json::strip_position(m.error().message()));
  // Other is answered before type_name is reached, so type_name is asked about known kinds only.
  if (m->is<ServerMessage::Other>()) return "other";
  return std::string(protocol::type_name(*m));
}

// Builds balanced empty arrays inside one another: nested(2) gives [[]]. The count covers these
// arrays alone, so a caller must add the object it wraps around them when working out the total
// depth.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Spliced in after an open "request": member, so the text that follows it must close the message's
// own brace. It names no kind; JobDefaultsAndValues relies on that to check the default.
const std::string job_request = R"({"prompt":"p","width":512,"height":512})";

}  // namespace

// Several rows fix which error wins when more than one applies. A bad "type" is reported before a
// bad member that stands earlier, as in {"job_id":7,"type":5}. A missing member is reported before
// characters after the message, as in {"type":"cancel"} x. Changing the order of checks in the
// decoder breaks these rows even if each single check still works.
TEST(ServerMessage, OutcomeTable) {
  struct Case {
    std::string input;
    // Compared in full with the string from outcome(), so an error row fixes the wording, the
    // quoted value and singular or plural "element" as well as the failure itself.
    std::string expected;
  };
  // In array form the reported length leaves out the kind and, for a short array, is the index of
  // the first member that has no default. ["job","j1"] gives 3, not 1: job_id is at 0, the members
  // at 1 and 2 may be absent, and owner_user_id at 3 is required. With too many elements it is the
  // real count, so ["cancel","j1","x"] gives 2. Depth counts the message itself: nested(126)
  // inside the object makes 127 levels and passes, nested(127) makes 128 and fails, even under a
  // member the kind doesn't know.
  const std::vector<Case> cases = {
      // Kinds, object form.
      {R"({"type":"auth_result","success":true,"agent_id":"a","user_id":"u"})", "auth_result"},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":)" + job_request + "}", "job"},
      {R"({"type":"chat_request","chat_id":"c","messages":[]})", "chat_request"},
      {R"({"type":"asr_request","asr_id":"a","owner_user_id":"o","request":{"audio_url":"x"}})", "asr_request"},
      {R"({"type":"embed_request","embed_id":"e","owner_user_id":"o","request":{"texts":[],"model":"m"}})",
       "embed_request"},
      {R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b","request":{"plugin":"p","command":"c"}})",
       "tool_request"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","bundle_files":[],"upload_url_base":"b"})",
       "graph_request"},
      {R"({"type":"cancel","job_id":"j1"})", "cancel"},
      {R"({"job_id":"j1","type":"cancel"})", "cancel"},
      {R"({"type":"asr_cancel","asr_id":"a"})", "asr_cancel"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1,"sample_rate":16000,"input_format":"pcm_s16le"})",
       "asr_stream_start"},
      {R"({"type":"asr_stream_stop","session_id":"s"})", "asr_stream_stop"},
      {R"({"type":"asr_stream_cancel","session_id":"s"})", "asr_stream_cancel"},
      {R"({"type":"embed_cancel","embed_id":"e"})", "embed_cancel"},
      {R"({"type":"tool_cancel","tool_id":"t"})", "tool_cancel"},
      {R"({"type":"graph_cancel","job_id":"g"})", "graph_cancel"},
      {R"({"type":"model_plan_request","plan_id":"p","attempt":1,"model_ids":[]})", "model_plan_request"},
      {R"({"type":"model_plan_cancel","plan_id":"p"})", "model_plan_cancel"},
      {R"({"type":"inventory_request"})", "inventory_request"},
      {R"({"type":"inventory_request","x":[1,{"a":null}]})", "inventory_request"},
      // Unknown kinds are Other.
      {R"({"type":"Cancel","job_id":"j1"})", "other"},
      {R"({"type":"ping"})", "other"},
      {R"({"type":""})", "other"},
      {R"({"type":"c\u0061ncel","job_id":"j1"})", "cancel"},
      // The "type" member.
      {R"({"type":5})", "ERR invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null,"job_id":"j"})", "ERR invalid type: null, expected variant identifier"},
      {R"({"job_id":"j1"})", "ERR missing field `type`"},
      {R"({})", "ERR missing field `type`"},
      {R"({"type":"cancel","type":"cancel","job_id":"j"})", "ERR duplicate field `type`"},
      {R"({"type":"cancel","job_id":"j","type":5})", "ERR duplicate field `type`"},
      {R"({"job_id":7,"type":5})", "ERR invalid type: integer `5`, expected variant identifier"},
      // Members of the kind: text order, then missing in declaration order.
      {R"({"type":"job"})", "ERR missing field `job_id`"},
      {R"({"type":"job","job_id":"a","job_id":"a"})", "ERR duplicate field `job_id`"},
      {R"({"type":"job","job_id":7})", "ERR invalid type: integer `7`, expected a string"},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":)" + job_request +
           R"(,"client_id":null})",
       "ERR invalid type: null, expected a string"},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":)" + job_request +
           R"(,"direct_image":null})",
       "ERR invalid type: null, expected a boolean"},
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":)" + job_request +
           R"(,"lease_id":null})",
       "job"},
      {R"({"type":"cancel","JOB_ID":"j"})", "ERR missing field `job_id`"},
      {R"({"type":"cancel","job_id":"j","x":{"a":[1]},"y":null,"z":3})", "cancel"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":1.0,"sample_rate":0,"input_format":"f"})",
       "ERR invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":-1,"sample_rate":0,"input_format":"f"})",
       "ERR invalid value: integer `-1`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":4294967296,"sample_rate":0,"input_format":"f"})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"asr_stream_start","session_id":"s","protocol":7,"sample_rate":0,"input_format":""})",
       "asr_stream_start"},
      {R"({"type":"model_plan_request","plan_id":"p","model_ids":[]})", "ERR missing field `attempt`"},
      {R"({"type":"model_plan_request","plan_id":"p","attempt":1,"model_ids":[1]})",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"type":"chat_request","messages":[]})", "ERR missing field `chat_id`"},
      {R"({"type":"chat_request"})", "ERR missing field `chat_id`"},
      {R"({"type":"chat_request","chat_id":"c","Messages":[]})", "ERR missing field `messages`"},
      {R"({"type":"chat_request","chat_id":"c","messages":[],"messages":[]})", "ERR duplicate field `messages`"},
      // The chat request's own errors come after those of chat_id and client_id.
      {R"({"type":"chat_request","messages":5,"client_id":1,"chat_id":"c"})",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"type":"chat_request","messages":5,"chat_id":"c"})", "ERR invalid type: integer `5`, expected a sequence"},
      {R"({"type":"chat_request","chat_id":"c","messages":[{"role":"user"}]})", "ERR missing field `content`"},
      // Payload errors fail the message.
      {R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":{"width":512}})",
       "ERR missing field `prompt`"},
      {R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b","bundle_files":[{"path":"p","url":"u","sha256":"s"}]})",
       "ERR missing field `size_bytes`"},
      // Array form.
      {R"(["cancel","j1"])", "cancel"},
      {R"(["cancel"])", "ERR invalid length 0, expected struct variant ServerMessage::Cancel with 1 element"},
      {R"(["cancel","j1","x"])", "ERR invalid length 2, expected 1 element in sequence"},
      {R"([])", "ERR missing field `type`"},
      {R"([5])", "ERR invalid type: integer `5`, expected variant identifier"},
      {R"(["chat_request","c1"])", "ERR invalid type: sequence, expected struct variant ServerMessage::ChatRequest"},
      {R"(["chat_request"])", "ERR invalid type: sequence, expected struct variant ServerMessage::ChatRequest"},
      {R"(["inventory_request"])", "inventory_request"},
      {R"(["inventory_request",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"(["ping"])", "other"},
      {R"(["ping",null,null])", "ERR invalid length 2, expected 0 elements in sequence"},
      {R"(["job","j1"])", "ERR invalid length 3, expected struct variant ServerMessage::Job with 7 elements"},
      {R"(["job","j",null,"c","o","u",false,["image","p",null,512,512]])", "job"},
      {R"(["job","j",null,"c","o","u",false,["image","p",null,512,512],1])",
       "ERR invalid length 8, expected 7 elements in sequence"},
      {R"(["job","j",null,null,"o","u"])", "ERR invalid type: null, expected a string"},
      {R"(["auth_result",true,"a","u"])", "auth_result"},
      {R"(["auth_result",true,"a"])",
       "ERR invalid length 2, expected struct variant ServerMessage::AuthResult with 4 elements"},
      {R"(["asr_request","a"])",
       "ERR invalid length 2, expected struct variant ServerMessage::AsrRequest with 4 elements"},
      {R"(["embed_request"])",
       "ERR invalid length 0, expected struct variant ServerMessage::EmbedRequest with 4 elements"},
      {R"(["tool_request","t","c","o","b"])",
       "ERR invalid length 4, expected struct variant ServerMessage::ToolRequest with 5 elements"},
      {R"(["graph_request","g","c","o",[]])",
       "ERR invalid length 4, expected struct variant ServerMessage::GraphRequest with 5 elements"},
      {R"(["asr_cancel"])", "ERR invalid length 0, expected struct variant ServerMessage::AsrCancel with 1 element"},
      {R"(["asr_stream_start","s",1,16000])",
       "ERR invalid length 3, expected struct variant ServerMessage::AsrStreamStart with 5 elements"},
      {R"(["asr_stream_start","s",1,16000,"f"])", "asr_stream_start"},
      {R"(["asr_stream_stop"])",
       "ERR invalid length 0, expected struct variant ServerMessage::AsrStreamStop with 1 element"},
      {R"(["asr_stream_cancel"])",
       "ERR invalid length 0, expected struct variant ServerMessage::AsrStreamCancel with 1 element"},
      {R"(["embed_cancel"])",
       "ERR invalid length 0, expected struct variant ServerMessage::EmbedCancel with 1 element"},
      {R"(["tool_cancel"])", "ERR invalid length 0, expected struct variant ServerMessage::ToolCancel with 1 element"},
      {R"(["graph_cancel"])",
       "ERR invalid length 0, expected struct variant ServerMessage::GraphCancel with 1 element"},
      {R"(["model_plan_request","p",1])",
       "ERR invalid length 2, expected struct variant ServerMessage::ModelPlanRequest with 4 elements"},
      {R"(["model_plan_request","p",1,["m"]])", "model_plan_request"},
      {R"(["model_plan_cancel"])",
       "ERR invalid length 0, expected struct variant ServerMessage::ModelPlanCancel with 1 element"},
      // Framing.
      {" \n {\"type\":\"cancel\",\"job_id\":\"j1\"} \r\n\t", "cancel"},
      {R"({"type":"cancel","job_id":"j1"}x)", "ERR trailing characters"},
      {R"({"type":"cancel","job_id":"j1"} {})", "ERR trailing characters"},
      {R"({"type":"cancel"} x)", "ERR missing field `job_id`"},
      {"null", "ERR invalid type: null, expected internally tagged enum ServerMessage"},
      {R"("cancel")", "ERR invalid type: string \"cancel\", expected internally tagged enum ServerMessage"},
      {"5", "ERR invalid type: integer `5`, expected internally tagged enum ServerMessage"},
      {"true", "ERR invalid type: boolean `true`, expected internally tagged enum ServerMessage"},
      {"", "ERR EOF while parsing a value"},
      {R"({"type":"cancel","job_id":"j1")", "ERR EOF while parsing an object"},
      {R"({"type":"cancel","job_id":"j1","x":)" + nested(127) + "}", "ERR recursion limit exceeded"},
      {R"({"type":"cancel","job_id":"j1","x":)" + nested(126) + "}", "cancel"},
      // Syntax errors come before the type member.
      {R"({"type":5,"x":tru})", "ERR syntax error while parsing value - invalid literal; last read: '\"x\":tru}'"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // input tells which row failed, since the rows have no names.
    EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ServerMessage, ErrorTextsCarryThePosition) {
  auto m = decode_server_message(R"({"type":"job"})");
  ASSERT_FALSE(m);
  // Column 14 is the closing brace of the 14-character text: the missing member is noticed where
  // the object ends.
  EXPECT_EQ(m.error().message(), "missing field `job_id` at line 1 column 14");
  // An ordinary string literal, because \n must be a real line break here; in a raw string it
  // would stay a backslash and an n, and the line count wouldn't move.
  m = decode_server_message("{\"type\":\"cancel\",\n\"job_id\":\"j1\"}x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "trailing characters at line 2 column 15");
}

TEST(ServerMessage, CancelValues) {
  // The same message with the kind first, with the kind last and as an array; all three must yield
  // the same job_id, not just the same kind.
  for (const char* text :
       {R"({"type":"cancel","job_id":"j1"})", R"({"job_id":"j1","type":"cancel"})", R"(["cancel","j1"])"}) {
    auto m = decode_server_message(text);
    // The streamed error text is evaluated only when the assertion fails, so error() isn't called
    // on a successful result. ASSERT also leaves the test at that point, which keeps the lines
    // below from reading a message that isn't there.
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(m->is<ServerMessage::Cancel>());
    EXPECT_EQ(m->get_if<ServerMessage::Cancel>()->job_id, "j1");
  }
}

TEST(ServerMessage, JobDefaultsAndValues) {
  auto m = decode_server_message(R"({"type":"job","job_id":"j","owner_user_id":"o","upload_url":"u","request":)" +
                                 job_request + "}");
  ASSERT_TRUE(m) << m.error().message();
  const auto* job = m->get_if<ServerMessage::Job>();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->job_id, "j");
  // An absent lease_id stays unset, while an absent client_id becomes an empty string. The table
  // shows the same split for an explicit null: lease_id accepts it, client_id rejects it.
  EXPECT_FALSE(job->lease_id);
  EXPECT_EQ(job->client_id, "");
  EXPECT_EQ(job->owner_user_id, "o");
  EXPECT_EQ(job->upload_url, "u");
  EXPECT_FALSE(job->direct_image);
  // The request text has no kind, so image is the default being checked.
  EXPECT_EQ(job->request.kind, protocol::JobKind::image);
  EXPECT_EQ(job->request.width, 512u);

  m = decode_server_message(R"({"type":"job","job_id":"j","lease_id":"l","client_id":"c","owner_user_id":"o",)"
                            R"("upload_url":"u","direct_image":true,"request":)" +
                            job_request + "}");
  ASSERT_TRUE(m) << m.error().message();
  // Fetched again because m now holds a different message; the pointer taken from the first decode
  // must not be used past the assignment.
  job = m->get_if<ServerMessage::Job>();
  EXPECT_EQ(job->lease_id, "l");
  EXPECT_EQ(job->client_id, "c");
  EXPECT_TRUE(job->direct_image);
}

TEST(ServerMessage, AuthResultAndStreamStart) {
  // A refused login is still a well-formed message: decoding succeeds, and the refusal shows only
  // in the success and error fields.
  auto m = decode_server_message(R"({"type":"auth_result","success":false,"agent_id":"a","user_id":"u","error":"no"})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* a = m->get_if<ServerMessage::AuthResult>();
  EXPECT_FALSE(a->success);
  EXPECT_EQ(a->agent_id, "a");
  EXPECT_EQ(a->user_id, "u");
  EXPECT_EQ(a->error, "no");

  // 4294967295 is the largest u32 and must be kept unchanged; the table rejects the next value,
  // 4294967296. A zero sample_rate passes too, so the decoder does no range check on it beyond the
  // type.
  m = decode_server_message(
      R"({"type":"asr_stream_start","session_id":"s","protocol":4294967295,"sample_rate":0,"input_format":"f"})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* s = m->get_if<ServerMessage::AsrStreamStart>();
  EXPECT_EQ(s->protocol, 4294967295u);
  EXPECT_EQ(s->sample_rate, 0u);
  EXPECT_FALSE(s->language);
}

TEST(ServerMessage, ModelPlanRequest) {
  auto m = decode_server_message(R"({"type":"model_plan_request","plan_id":"p","attempt":3,"model_ids":[]})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* p = m->get_if<ServerMessage::ModelPlanRequest>();
  EXPECT_EQ(p->attempt, 3u);
  EXPECT_TRUE(p->model_ids.empty());
  // May be left out and then reads as false, unlike attempt, whose absence the table reports as an
  // error.
  EXPECT_FALSE(p->accept_model_licenses);
  m = decode_server_message(
      R"({"type":"model_plan_request","plan_id":"p","attempt":3,"model_ids":["a","b"],"accept_model_licenses":true})");
  ASSERT_TRUE(m) << m.error().message();
  p = m->get_if<ServerMessage::ModelPlanRequest>();
  EXPECT_EQ(p->model_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p->accept_model_licenses);
}

TEST(ServerMessage, ChatRequestFlattened) {
  // The request's members sit beside chat_id at the top level instead of under a "request" member,
  // yet are read back below through c->request. The messages come before "type" here, so they must
  // survive until the kind is known, and the unknown "extra" must not fail the decode.
  auto m = decode_server_message(
      R"({"messages":[{"role":"user","content":"hi"}],"type":"chat_request","chat_id":"c","max_tokens":5,)"
      R"("temperature":0.5,"requires_json":true,"use_lora":false,"model":"m","extra":{"a":1}})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* c = m->get_if<ServerMessage::ChatRequest>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->chat_id, "c");
  EXPECT_EQ(c->client_id, "");
  ASSERT_EQ(c->request.messages.size(), 1u);
  EXPECT_EQ(c->request.messages[0].role, "user");
  EXPECT_EQ(c->request.messages[0].content, "hi");
  EXPECT_EQ(c->request.max_tokens, 5u);
  // 0.5 is exact in binary, so comparing floats for equality is sound here; a value such as 0.1
  // would depend on how it was rounded to float.
  EXPECT_EQ(c->request.temperature, 0.5f);
  EXPECT_EQ(c->request.requires_json, true);
  EXPECT_EQ(c->request.use_lora, false);
  EXPECT_EQ(c->request.model, "m");
}

TEST(ServerMessage, GraphAndToolRequests) {
  // The two bundle files use different forms in one list: an object, then an array in the order
  // path, url, sha256, size_bytes. The first size is the largest 64-bit unsigned value, which
  // would be lost if it passed through a signed integer or a double.
  auto m = decode_server_message(
      R"({"type":"graph_request","job_id":"g","owner_user_id":"o","upload_url_base":"b",)"
      R"("bundle_files":[{"path":"a.json","url":"u","sha256":"00","size_bytes":18446744073709551615},["b","v","11",0]]})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* g = m->get_if<ServerMessage::GraphRequest>();
  ASSERT_EQ(g->bundle_files.size(), 2u);
  EXPECT_EQ(g->bundle_files[0].size_bytes, 18446744073709551615u);
  EXPECT_EQ(g->bundle_files[1].path, "b");

  m = decode_server_message(R"({"type":"tool_request","tool_id":"t","owner_user_id":"o","upload_url_base":"b",)"
                            R"("request":{"plugin":"p","command":"c","inputs":{"b":1,"a":2,"b":3},"assets":[{}]}})");
  ASSERT_TRUE(m) << m.error().message();
  const auto* t = m->get_if<ServerMessage::ToolRequest>();
  // The input lists b, a, b: the keys come out sorted and the later b, 3, replaces 1. Repeated
  // keys are allowed inside such a free-form value, though not among the message's own members.
  EXPECT_EQ(t->request.inputs.dump(), R"({"a":2,"b":3})");
  // Options left out of the request read as a JSON null, not as an empty object.
  EXPECT_TRUE(t->request.options.is_null());
  ASSERT_EQ(t->request.assets.size(), 1u);
}

// The free-form values of a tool request are built straight from the parse when the kind comes
// first, and converted from the ordered value when it comes later: both give the same values
// (sorted keys, last repeated key wins, number kinds kept) and the same errors.
TEST(ServerMessage, ToolRequestFreeFormValuesInEveryForm) {
  // Each part can expose a different slip: keys out of order, a repeated "k", a negative number, a
  // float with a whole value, and an integer too large for a signed 64-bit type.
  const std::string inputs =
      R"({"z":[1,-2,1.0,18446744073709551615,{"k":"a","k":"b"}],"a":{"n":null,"t":true},"s":"x"})";
  // Holds no object with more than one key, so sorting can't change it and the dump below can be
  // compared with this very text. The keys of the metadata are out of order on purpose of
  // contrast: w comes before h and must be swapped in the dump.
  const std::string options = R"([{"q":"high"},[],{}])";
  const std::string metadata = R"({"w":1024,"h":[768]})";
  // Has no braces and no comma at either end, so it can stand before or after the "type" member;
  // each use adds its own separators.
  const std::string head = R"("tool_id":"t","owner_user_id":"o","upload_url_base":"b")";
  // One asset is an object and the other an array, where metadata takes the fifth place and the
  // three before it are null. Both must end up with the same metadata.
  const std::string request = R"({"plugin":"p","command":"c","inputs":)" + inputs + R"(,"options":)" + options +
                              R"(,"assets":[{"name":"n","metadata":)" + metadata + R"(},["m",null,null,null,)" +
                              metadata + "]]}";
  const std::string request_array = R"(["p","c",)" + inputs + "," + options + R"(,[{"metadata":)" + metadata + "}]]";
  // Crosses the position of the kind with the form of the request: kind first and last with an
  // object request, the array message, then kind first and last with an array request. The array
  // message must also fill the place between tool_id and owner_user_id, which the object texts
  // simply omit.
  const std::vector<std::string> texts = {
      R"({"type":"tool_request",)" + head + R"(,"request":)" + request + "}",
      "{" + head + R"(,"request":)" + request + R"(,"type":"tool_request"})",
      R"(["tool_request","t","","o","b",)" + request + "]",
      R"({"type":"tool_request",)" + head + R"(,"request":)" + request_array + "}",
      "{" + head + R"(,"request":)" + request_array + R"(,"type":"tool_request"})",
  };
  // The library's own parse serves as reference because its default object type sorts keys and
  // keeps the last of repeated ones, the same rules the decoder has to follow.
  const auto expected_inputs = nlohmann::json::parse(inputs);
  for (const auto& text : texts) {
    auto m = decode_server_message(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    const auto& r = m->get_if<ServerMessage::ToolRequest>()->request;
    EXPECT_EQ(r.inputs, expected_inputs) << text;
    // Needed besides the equality check, since nlohmann::json compares numbers across kinds and
    // would take 1 and 1.0 as equal; the dump tells them apart.
    EXPECT_EQ(r.inputs.dump(), R"({"a":{"n":null,"t":true},"s":"x","z":[1,-2,1.0,18446744073709551615,{"k":"b"}]})");
    // The dump prints 1 alike for signed and unsigned storage, so the kinds are queried directly.
    EXPECT_TRUE(r.inputs["z"][0].is_number_unsigned());
    // is_number_integer() is true for unsigned values as well, so the second condition is what
    // shows that -2 is stored as signed.
    EXPECT_TRUE(r.inputs["z"][1].is_number_integer() && !r.inputs["z"][1].is_number_unsigned());
    EXPECT_TRUE(r.inputs["z"][2].is_number_float());
    EXPECT_EQ(r.options.dump(), options) << text;
    // Without this, an empty list would skip the loop below and the metadata would pass unchecked.
    ASSERT_FALSE(r.assets.empty());
    for (const auto& asset : r.assets) {
      ASSERT_TRUE(asset.metadata) << text;
      EXPECT_EQ(asset.metadata->dump(), R"({"h":[768],"w":1024})");
    }
  }

  // Errors: depth, syntax and a repeated free-form key read the same whichever form built them.
  const std::string deep = std::string(125, '[') + std::string(125, ']');
  // Pairs a request with its expected error, position left out. An empty expected text means that
  // the wording isn't fixed, but the two member orders must still agree on it. The last two rows
  // repeat a member of the request or of an asset, which is an error, unlike a repeated key inside
  // inputs.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"plugin":"p","command":"c","inputs":{"a":)" + deep + "}}", "recursion limit exceeded"},
      {R"({"plugin":"p","command":"c","inputs":{"a":[1,}})", ""},
      {R"({"plugin":"p","command":"c","inputs":{},"inputs":[]})", "duplicate field `inputs`"},
      {R"({"plugin":"p","command":"c","assets":[{"metadata":{},"metadata":[1]}]})", "duplicate field `metadata`"},
  };
  for (const auto& [req, text] : failures) {
    auto first = decode_server_message(R"({"type":"tool_request",)" + head + R"(,"request":)" + req + "}");
    auto last = decode_server_message("{" + head + R"(,"request":)" + req + R"(,"type":"tool_request"})");
    ASSERT_FALSE(first) << req;
    ASSERT_FALSE(last) << req;
    if (!text.empty()) {
      EXPECT_EQ(runtime::json::strip_position(first.error().message()), text);
    }
    // Same text; the position differs only by the moved "type" member.
    EXPECT_EQ(runtime::json::strip_position(first.error().message()),
              runtime::json::strip_position(last.error().message()));
  }
  // The position of a depth error inside a free-form value is exact.
  const std::string deeper = "[" + deep + "]";
  auto deep_error = decode_server_message(R"(["tool_request","t","","o","b",["p","c",)" + deeper + "]]");
  ASSERT_FALSE(deep_error);
  // Parses the identical text without decoding it into a message, which gives a reference for
  // where the limit is hit. The two texts must stay the same character for character, since the
  // messages are compared with their positions.
  auto deep_ordered = runtime::json::parse_ordered(R"(["tool_request","t","","o","b",["p","c",)" + deeper + "]]");
  ASSERT_FALSE(deep_ordered);
  EXPECT_EQ(deep_error.error().message(), deep_ordered.error().message());
}
