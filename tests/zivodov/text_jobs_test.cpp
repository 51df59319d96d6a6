#include "zivodov/text_jobs.hpp"

#include <gtest/gtest.h>

namespace {

using protocol::ChatMessage;
using protocol::ChatRequest;
using Args = std::vector<std::string>;

ChatMessage msg(std::string role, std::string content, std::optional<std::string> image = std::nullopt) {
  return ChatMessage{std::move(role), std::move(content), std::move(image)};
}

TEST(BuildChatArgs, Table) {
  struct Case {
    const char* name;
    ChatRequest request;
    std::variant<Args, std::string> want;
  };
  ChatRequest settings{.messages = {msg("user", "hi")}, .max_tokens = 0, .temperature = 0.0f, .model = "  "};
  ChatRequest settings2{.messages = {msg("user", "hi")}, .max_tokens = 64, .temperature = 0.7f, .model = " m "};
  ChatRequest json1{.messages = {msg("user", "hi")}, .requires_json = true};
  ChatRequest json2{.messages = {msg("system", "S1"), msg("user", "hi"), msg("system", "S2")}, .requires_json = true};
  Case cases[] = {
      {"empty", {}, "chat request must include at least one message"},
      {"system only",
       {.messages = {msg("system", "rules"), msg("user", "  ")}},
       "chat request must include a non-empty user or assistant message"},
      {"tool role",
       {.messages = {msg("system", "rules"), msg("tool", "x")}},
       Args{"text", "chat", "--prompt", "tool: x", "--quiet", "--system", "rules"}},
      {"roles",
       {.messages = {msg("User", " a "), msg(" user", "b"), msg("assistant", "c")}},
       Args{"text", "chat", "--prompt", "User: a\n\n user: b\n\nAssistant: c", "--quiet"}},
      {"image",
       {.messages = {msg("user", "  ", "http://img"), msg("user", "Describe", "  A  ")}},
       Args{"text", "chat", "--prompt", "User: Describe\nImage: A", "--quiet"}},
      {"json alone", json1,
       Args{"text", "chat", "--prompt", "User: hi", "--quiet", "--system", "Respond with valid JSON only."}},
      {"json after systems", json2,
       Args{"text", "chat", "--prompt", "User: hi", "--quiet", "--system",
            "S1\n\nS2\n\nRespond with valid JSON only."}},
      {"zero settings", settings, Args{"text", "chat", "--prompt", "User: hi", "--quiet", "--temperature", "0"}},
      {"settings", settings2,
       Args{"text", "chat", "--prompt", "User: hi", "--quiet", "--model", " m ", "--max-tokens", "64", "--temperature",
            "0.7"}},
  };
  for (const auto& c : cases) {
    auto got = zivodov::build_chat_args(c.request);
    if (auto* args = std::get_if<Args>(&c.want)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *args) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << c.name;
    }
  }
}

TEST(BuildArgs, EmbedAndTranscribe) {
  EXPECT_EQ(zivodov::build_embed_args({.texts = {"-a", ""}, .model = "e5", .max_tokens = 0}),
            (Args{"text", "embed", "--model", "e5", "--", "-a", ""}));
  EXPECT_EQ(zivodov::build_embed_args({.texts = {}, .model = "", .max_tokens = 9}),
            (Args{"text", "embed", "--model", "", "--max-tokens", "9", "--"}));
  EXPECT_EQ(zivodov::build_transcribe_args(
                "/w/input.wav", {.audio_url = "u", .language = " en ", .task = "translate", .max_tokens = 5}),
            (Args{"speech", "transcribe", "/w/input.wav", "--backend", "auto", "--task", "translate", "--quiet",
                  "--language", " en ", "--max-tokens", "5"}));
  EXPECT_EQ(zivodov::build_transcribe_args("/w/input.wav", {.audio_url = "u", .language = "  "}),
            (Args{"speech", "transcribe", "/w/input.wav", "--backend", "auto", "--task", "transcribe", "--quiet"}));
}

TEST(ParseEmbedOutput, Table) {
  struct Case {
    std::string output;
    std::string error;  // empty: success
    std::uint64_t dimensions = 0;
    std::string model;
    std::vector<std::uint64_t> indexes;
  } cases[] = {
      {"[[0.5, 1], [2, 3]]", "", 2, "req", {0, 1}},
      {"[[1, 2], [3]]", "embed row 1 has 1 dimensions, expected 2"},
      {R"({"data": []})", "embed output contained no data rows"},
      {R"({"dimensions": 0, "data": [{"index": 0, "embedding": []}]})", "embed output vectors are empty"},
      {R"({"model": "", "data": [{"index": 7, "embedding": [1]}]})", "", 1, "", {7}},
      {R"({"model": 5, "dimensions": 2, "data": [{"index": -1, "embedding": [1, 2]}, [3, 4]]})", "", 2, "req", {0, 1}},
      {R"({"data": [{"index": 0}]})", "embed row 0 has no embedding[]"},
      {R"([[1, "x"]])", "embedding contains a non-number value"},
      {R"({"rows": []})", "embed output must be an array or object with data[]"},
      {"", "vesk.run text embed returned no vectors"},
  };
  for (const auto& c : cases) {
    auto got = zivodov::parse_embed_output(c.output, "req");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), c.error) << c.output;
      continue;
    }
    ASSERT_TRUE(got) << c.output << ": " << got.error().message();
    EXPECT_EQ(got->dimensions, c.dimensions) << c.output;
    EXPECT_EQ(got->model, c.model) << c.output;
    std::vector<std::uint64_t> indexes;
    for (const auto& row : got->data) indexes.push_back(row.index);
    EXPECT_EQ(indexes, c.indexes) << c.output;
  }
  auto log_first = zivodov::parse_embed_output("loading model\n[[1]]", "req");
  ASSERT_FALSE(log_first);
  EXPECT_TRUE(log_first.error().message().starts_with("could not parse embed JSON output: "))
      << log_first.error().message();
}

TEST(ParseTranscriptOutput, Table) {
  protocol::AsrRequest request{.audio_url = "u", .language = "de"};
  struct Case {
    std::string output;
    std::string text;
    std::optional<std::string> language;
    std::optional<double> duration;
    bool alignments = false;
  } cases[] = {
      {"plain words", "plain words", "de"},
      {R"({"text": "  "})", "  ", "de"},
      {R"({"segments": []})", R"({"segments": []})", "de"},
      {R"({"text": "hi", "language": "en", "duration_seconds": 2, "token_alignments": []})", "hi", "en", 2.0, true},
      {R"({"text": " ", "language": 3, "duration_seconds": 1.5})", " ", "de", 1.5},
  };
  for (const auto& c : cases) {
    auto got = zivodov::parse_transcript_output(c.output, request);
    ASSERT_TRUE(got) << c.output;
    EXPECT_EQ(got->text, c.text) << c.output;
    EXPECT_EQ(got->language, c.language) << c.output;
    EXPECT_EQ(got->duration_seconds, c.duration) << c.output;
    EXPECT_EQ(got->token_alignments.has_value(), c.alignments) << c.output;
  }
  auto empty = zivodov::parse_transcript_output("", request);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vesk.run speech transcribe returned no transcript");
}

}  // namespace
