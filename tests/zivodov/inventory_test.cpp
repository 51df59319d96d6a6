// The engine's inventory and capabilities: the status document and model table readers, and the
// decisions of each operation against the fake engine (tests/fakes/vesk.run).
#include "zivodov/inventory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "zivodov/discovery.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zivodov::InstalledModel;
using Models = std::vector<InstalledModel>;
using Ids = std::vector<std::string>;
using protocol::ModelInventoryStatus;
using protocol::RuntimeDiagnostic;

// Calls the status and table readers on literal strings, then runs whole operations against a
// scripted engine program. The fixture holds one Engine that starts the fake, and a test steers it
// by setting variables, blocking on an operation and comparing what comes back. The fake logs the
// arguments of its runs to a file in the fixture's folder, which shows which commands ran and in
// what order. A variable stays on the Engine until it is replaced or removed, so the order of the
// calls within a test matters.
const std::string kFakeEngine = std::string(VESK_SOURCE_DIR) + "/tests/fakes/vesk.run";

// An empty list and nullopt are different answers: the first means a readable document without
// models, the second a refused one. In the third row the second "a" is dropped with its category
// "y", because the first entry wins, and the blank id is skipped. Unknown keys are ignored, but a
// repeated key, text after the document or a bad value inside the capabilities refuses all of it,
// models included.
TEST(StatusDocument, Readers) {
  struct Case {
    std::string text;
    std::optional<Models> models;
  } cases[] = {
      {R"({"installedModels":[{"id":"image-a","category":"image"},{"id":"b"}]})",
       Models{{"image-a", "image"}, {"b", std::nullopt}}},
      {" \n{\"installedModels\":[]}\r\n", Models{}},
      {R"({"installedModels":[{"id":"a","category":"x"},{"id":"a","category":"y"},{"id":"  "}]})", Models{{"a", "x"}}},
      {R"({"installedModels":[["a",null],["b","image"]],"capabilities":null,"other":5})",
       Models{{"a", std::nullopt}, {"b", "image"}}},
      {R"([[{"id":"a","category":null}]])", Models{{"a", std::nullopt}}},
      {R"({"installedModels":[["a"]]})", std::nullopt},  // the array form needs both values
      {R"({"capabilities":{}})", std::nullopt},
      {R"({"installedModels":[],"installedModels":[]})", std::nullopt},
      {R"({"installedModels":[{"id":5}]})", std::nullopt},
      {R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[-1]}})", std::nullopt},
      {R"({"installedModels":[],"capabilities":{"asrStreamingProtocols":[1.5]}})", std::nullopt},
      {R"({"installedModels":"a"})", std::nullopt},
      {R"({"installedModels":[]} x)", std::nullopt},
      {"", std::nullopt},
  };
  // The rows have no names, so the text itself goes into the failure message.
  for (const auto& c : cases) EXPECT_EQ(zivodov::decode_status_inventory(c.text), c.models) << c.text;

  // A category, where present, decides over the id: image-a drops out as text-embed, and x stays
  // as video. The second image-b adds nothing, so the result keeps the order of first appearance.
  EXPECT_EQ(zivodov::parse_status_capability_models(
                R"({"installedModels":[{"id":"image-a","category":"text-embed"},{"id":"image-b"},)"
                R"({"id":"x","category":"video"},{"id":"image-b","category":"music"}]})"),
            (Ids{"image-b", "x"}));
  // Here an unreadable document gives an empty list, not nullopt, so callers cannot tell it from a
  // document in which no model qualifies.
  EXPECT_EQ(zivodov::parse_status_capability_models("not json"), Ids{});
}

TEST(StatusDocument, LiveTranscriptionSupport) {
  // Wraps the capabilities in a document that is otherwise valid, so the outcome depends on them
  // alone.
  auto doc = [](std::string caps) { return R"({"installedModels":[],"capabilities":)" + caps + "}"; };
  auto yes = zivodov::parse_asr_streaming_capabilities(doc(
      R"({"asrStreamingProtocols":[2,1],"asrStreamingInputFormats":["pcm-s16le/48000/mono","pcm-s16le/16000/mono"]})"));
  ASSERT_TRUE(yes);
  // Of the offered protocols 2 and 1 only 1 remains, and of the two formats only the 16000 one:
  // the result holds what both sides support, not what the document lists.
  EXPECT_EQ(yes->protocols, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(yes->input_formats, (std::vector<std::string>{"pcm-s16le/16000/mono"}));
  // The document gives no session count; the reader fills in 1 itself.
  EXPECT_EQ(yes->max_sessions, 1u);
  // The array form goes by position: protocols first, input formats second.
  EXPECT_TRUE(zivodov::parse_asr_streaming_capabilities(doc(R"([[1],["pcm-s16le/16000/mono"]])")));
  // One reason for refusal per row: the format is compared with its case, protocol 2 alone is not
  // enough, the formats are missing, and the capabilities are null.
  for (std::string caps :
       {std::string(R"({"asrStreamingProtocols":[1],"asrStreamingInputFormats":["PCM-S16LE/16000/MONO"]})"),
        std::string(R"({"asrStreamingProtocols":[2],"asrStreamingInputFormats":["pcm-s16le/16000/mono"]})"),
        std::string(R"({"asrStreamingProtocols":[1]})"), std::string("null")})
    EXPECT_FALSE(zivodov::parse_asr_streaming_capabilities(doc(caps))) << caps;
  EXPECT_FALSE(zivodov::parse_asr_streaming_capabilities(R"({"installedModels":[]})"));
}

// Two line shapes count: a row whose third word is "installed", and a line that starts with
// dashes, which has an id but no category. Thus music-b, only "available", is left out, and a lone
// dash adds nothing. A header without rows still counts as a table and gives an empty list, while
// text with neither shape gives nullopt.
TEST(ModelTable, Readers) {
  struct Case {
    std::string text;
    std::optional<Models> models;
  } cases[] = {
      {"ID        Category  Status\n--------  --------  ------\nimage-a   image     installed\n"
       "music-b   music     available\n",
       Models{{"image-a", "image"}}},
      {"ID  Category  Status\n", Models{}},
      {"- image-a further words\r\n--video-b\n-\n", Models{{"image-a", std::nullopt}, {"video-b", std::nullopt}}},
      {"  x  y  installed  extra\r\n", Models{{"x", "y"}}},
      {"no models here\njust text\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zivodov::model_list_inventory(c.text), c.models) << c.text;
  // The id text-embed-x is read from its line like the others and then dropped, because it does
  // not qualify as a capability.
  EXPECT_EQ(zivodov::parse_model_list_capability_models("- image-a\n--video-b\n- text-embed-x\n"),
            (Ids{"image-a", "video-b"}));
}

TEST(CapabilityRules, ConfiguredIdsAndListRules) {
  // Ids are trimmed before they are compared, so " image-x " and "image-x" become one entry.
  // Music-z, with its capital letter, is not taken.
  EXPECT_EQ(zivodov::configured_capability_models({" image-x ", "text-embed-y", "image-x", "text-chat-1", "Music-z"}),
            (Ids{"image-x", "text-chat-1"}));
  // Unlike the configured ids above, push_unique compares and stores the text as it is: " a " and
  // "a" are two entries. A text of blanks alone is not added.
  Ids list;
  zivodov::push_unique(list, " a ");
  zivodov::push_unique(list, " a ");
  zivodov::push_unique(list, "\t");
  zivodov::push_unique(list, "a");
  EXPECT_EQ(list, (Ids{" a ", "a"}));
  // These three calls show the order of the rule: a given category settles the matter whatever the
  // id says, and the id's prefix is looked at when there is no category.
  EXPECT_FALSE(zivodov::qualifies({"image-a", "text-embed"}));
  EXPECT_TRUE(zivodov::qualifies({"anything", "text-chat"}));
  EXPECT_TRUE(zivodov::qualifies({"video-a", std::nullopt}));
}

// Engine runs against the fake engine; each test sets the variables it needs.
struct EngineTest : ::testing::Test {
  runtime::Runtime rt{2};
  fs::path dir;
  fs::path args_file;
  // The fake engine's script goes to it through its own environment.
  zivodov::Engine engine;

  // gtest builds a new fixture for each test, so variables, folder and argument log never carry
  // over from one test to another.
  EngineTest() {
    std::random_device rd;
    // The random parts keep test processes that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("vesk-inv-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    args_file = dir / "args.jsonl";
    engine.set_program(kFakeEngine);
    env("FAKE_ENGINE_ARGS_FILE", args_file.string());
  }
  ~EngineTest() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal; an exception leaving the
    // destructor would end the process.
    fs::remove_all(dir, ignored);
  }
  void env(const std::string& name, const std::string& value) { engine.set_env(name, value); }
  // The engine commands run so far, the arguments of each joined by blanks.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    // If no engine has run there is no file, the stream fails to open and the result is an empty
    // list.
    std::ifstream in(args_file);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      std::string joined;
      // After joining, one argument that contains a blank looks the same as two arguments.
      for (const auto& a : j) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  zivodov::RuntimeInventory inventory() { return rt.block_on(zivodov::runtime_inventory(engine)); }
};

// The second model has no category and an id that does not qualify, so it shows up among the
// installed ids but not among the capabilities. That tells the two lists apart in the tests below.
const std::string kTwoModels = R"({"installedModels":[{"id":"image-a","category":"image"},{"id":"text-embed-b"}]})";

// The version and the model list are judged separately: a failing version command leaves the list
// and its status intact and only sets the diagnostic. When the inventory fails as well, as in the
// "failing engine" row, the diagnostic names the inventory failure.
TEST_F(EngineTest, InventoryDecisions) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> vars;
    Ids installed;
    // The version is trimmed, so " vesk.run 1.2\n" gives "vesk.run 1.2"; output of blanks alone
    // gives nullopt and a diagnostic of its own.
    std::optional<std::string> version;
    ModelInventoryStatus status;
    std::optional<RuntimeDiagnostic> diagnostic;
  } cases[] = {
      {"reported",
       {{"FAKE_ENGINE_VERSION", " vesk.run 1.2\n"}, {"FAKE_ENGINE_STATUS", kTwoModels}},
       {"image-a", "text-embed-b"},
       "vesk.run 1.2",
       ModelInventoryStatus::reported,
       std::nullopt},
      {"version fails",
       {{"FAKE_ENGINE_SCRIPT", R"({"--version": {"exit": 1}})"}, {"FAKE_ENGINE_STATUS", kTwoModels}},
       {"image-a", "text-embed-b"},
       std::nullopt,
       ModelInventoryStatus::reported,
       RuntimeDiagnostic::version_command_failed},
      {"blank version, empty list",
       {{"FAKE_ENGINE_VERSION", " \n "}, {"FAKE_ENGINE_STATUS", R"({"installedModels":[]})"}},
       {},
       std::nullopt,
       ModelInventoryStatus::empty,
       RuntimeDiagnostic::version_output_empty},
      {"table after an unreadable document",
       {{"FAKE_ENGINE_VERSION", "1"}, {"FAKE_ENGINE_STATUS", "{}"}, {"FAKE_ENGINE_MODEL_LIST", "- image-a\n"}},
       {"image-a"},
       "1",
       ModelInventoryStatus::reported,
       std::nullopt},
      {"failing engine",
       {{"FAKE_ENGINE_EXIT", "1"}},
       {},
       std::nullopt,
       ModelInventoryStatus::failed,
       RuntimeDiagnostic::inventory_commands_failed},
      {"free text table",
       {{"FAKE_ENGINE_VERSION", "1"}, {"FAKE_ENGINE_EXIT", "0"}, {"FAKE_ENGINE_STDOUT", "hello"}},
       {},
       "1",
       ModelInventoryStatus::failed,
       RuntimeDiagnostic::inventory_commands_failed},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.vars) env(k, v);
    auto inv = inventory();
    EXPECT_EQ(inv.installed_models, c.installed) << c.what;
    EXPECT_EQ(inv.version, c.version) << c.what;
    EXPECT_EQ(inv.status, c.status) << c.what;
    EXPECT_EQ(inv.diagnostic, c.diagnostic) << c.what;
    // The rows share one Engine, so each must take its variables away again. Otherwise the script
    // that makes the version command fail in the second row would still be in force in the third.
    for (const auto& [k, v] : c.vars) engine.set_env(k, std::nullopt);
  }
}

// A readable but empty document is a final answer for the inventory. The model table is asked for
// when the document cannot be read, as with "{}" in the table of cases above.
TEST_F(EngineTest, EmptyStatusDocumentSkipsTheTable) {
  env("FAKE_ENGINE_VERSION", "1");
  env("FAKE_ENGINE_STATUS", R"({"installedModels":[]})");
  EXPECT_EQ(inventory().status, ModelInventoryStatus::empty);
  EXPECT_EQ(runs(), (std::vector<std::string>{"--version", "status --json"}));
}

// Two ways of not starting are kept apart: a path that does not exist makes the engine
// unavailable, while a file that exists but may not be executed makes the inventory fail.
TEST_F(EngineTest, MissingAndNotExecutableEngines) {
  engine.set_program((dir / "absent").string());
  auto inv = inventory();
  EXPECT_EQ(inv.status, ModelInventoryStatus::unavailable);
  EXPECT_EQ(inv.diagnostic, RuntimeDiagnostic::vesk_run_not_found);
  EXPECT_EQ(inv.version, std::nullopt);
  // A missing engine is no error for the capability list; it just comes back empty.
  EXPECT_EQ(rt.block_on(zivodov::capability_models(engine, {})), Ids{});
  EXPECT_FALSE(rt.block_on(zivodov::asr_streaming_capabilities(engine)));

  const fs::path plain = dir / "vesk.run";
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before the engine tries to start it.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  engine.set_program(plain.string());
  inv = inventory();
  EXPECT_EQ(inv.status, ModelInventoryStatus::failed);
  EXPECT_EQ(inv.diagnostic, RuntimeDiagnostic::inventory_commands_failed);
  EXPECT_EQ(rt.block_on(zivodov::capability_models(engine, {})), Ids{});
  // Discovery succeeds even though no command could be started, and reports two empty lists.
  auto found = rt.block_on(zivodov::discover_models(engine));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->installed_models, Ids{});
  EXPECT_EQ(found->capability_models, Ids{});
}

TEST_F(EngineTest, AHungEngineRunCountsAsUnavailableAndTheRestGoesOn) {
  engine.set_probe_time_limit(2s);  // long enough for the fake engine on a loaded machine
  // Only the version run hangs; the status run after it must still finish within the same 2 s
  // limit.
  env("FAKE_ENGINE_HANG", "--version");
  env("FAKE_ENGINE_STATUS", kTwoModels);
  const auto started = std::chrono::steady_clock::now();
  auto inv = inventory();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // An overrun is reported as unavailable, whereas a version command that exits with 1 is reported
  // as failed.
  EXPECT_EQ(inv.diagnostic, RuntimeDiagnostic::version_command_unavailable);
  EXPECT_EQ(inv.status, ModelInventoryStatus::reported);
  // The overrun itself is an error of kind timed_out.
  auto hung = rt.block_on(zivodov::probe_output(engine, {"--version"}));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), runtime::Error(runtime::ErrorKind::timed_out, "engine run timed out"));
}

TEST_F(EngineTest, CapabilityList) {
  // Configured ids that qualify: no discovery, then the probes in order.
  env("FAKE_ENGINE_HELP", "image-generate speech-transcribe text-embed");
  // The first entry is the configured id, trimmed and listed once. The rest come from the help
  // probes that succeed: image, asr for speech transcribe, and two entries for text embed.
  EXPECT_EQ(rt.block_on(zivodov::capability_models(engine, {" image-x ", "text-embed-y", "image-x"})),
            (Ids{"image-x", "image", "asr", "embed", "text-embed-qwen3-0.6b"}));
  // There is no status or model list command here, because a configured id qualified. All six
  // probes run in this fixed order, including the three that add nothing.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"image generate --help", "text chat --help", "music generate --help",
                                      "video generate --help", "speech transcribe --help", "text embed --help"}));

  // Nothing qualifies: the status document's models, then the table's when it gives none.
  env("FAKE_ENGINE_HELP", "text-embed");
  env("FAKE_ENGINE_STATUS", kTwoModels);
  EXPECT_EQ(rt.block_on(zivodov::capability_models(engine, {"text-embed-y"})),
            (Ids{"image-a", "embed", "text-embed-qwen3-0.6b"}));
  // The document is readable and has a model, but none that qualifies, so the table is consulted.
  // The inventory above goes by readability alone; this list goes by whether anything is left.
  env("FAKE_ENGINE_STATUS", R"({"installedModels":[{"id":"text-embed-b"}]})");
  env("FAKE_ENGINE_MODEL_LIST", "- video-b\n");
  EXPECT_EQ(rt.block_on(zivodov::list_models(engine)), (Ids{"video-b", "embed", "text-embed-qwen3-0.6b"}));
  // With neither source giving a model, the entries from the probes remain.
  env("FAKE_ENGINE_MODEL_LIST", "");
  EXPECT_EQ(rt.block_on(zivodov::list_models(engine)), (Ids{"embed", "text-embed-qwen3-0.6b"}));
}

TEST_F(EngineTest, InstalledIdsAndDiscovery) {
  env("FAKE_ENGINE_HELP", "text-chat");
  env("FAKE_ENGINE_STATUS",
      R"({"installedModels":[{"id":"text-chat-a"},{"id":"whisper","category":"speech"}],)"
      R"("capabilities":{"asrStreamingProtocols":[1],"asrStreamingInputFormats":["pcm-s16le/16000/mono"]}})");
  auto found = rt.block_on(zivodov::discover_models(engine));
  ASSERT_TRUE(found);
  // The installed ids include whisper, whose category does not qualify. The capabilities leave it
  // out and gain "text" from the chat probe.
  EXPECT_EQ(found->installed_models, (Ids{"text-chat-a", "whisper"}));
  EXPECT_EQ(found->capability_models, (Ids{"text-chat-a", "text"}));
  EXPECT_TRUE(rt.block_on(zivodov::asr_streaming_capabilities(engine)));
}

}  // namespace
