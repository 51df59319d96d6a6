// The page's command bridge: routing, argument errors, reply encoding and this module's own
// commands.
#include <gtest/gtest.h>

#include <thread>

#include "node/node_fixture.hpp"
#include "support/scoped_env.hpp"

namespace {

using node_test::Call;
using node_test::err;
using node_test::ok;
using node_test::read_file;
using node_test::write_file;

class NodeCommands : public node_test::NodeFixture {};

TEST_F(NodeCommands, NamesThatAreNoCommandAreNotHandled) {
  // Names must match exactly: wrong case, a missing letter, a trailing space, a missing underscore
  // and the empty name are all turned down, as are a plugin call and the name of an event.
  for (std::string_view name :
       {"Start_node", "start_nod", "start_node ", "startnode", "", "plugin:event|listen", "node:status"}) {
    // For a name that is not handled, `call` returns without waiting, as no reply will come.
    EXPECT_FALSE(call(name).handled) << name;
    EXPECT_FALSE(node::is_command(name)) << name;
  }
  EXPECT_EQ(node::command_not_found("sign_outt"), "Command sign_outt not found");
}

TEST_F(NodeCommands, ArgumentErrorsUseTheBridgeTextsAndRunNoCommandCode) {
  // With a session on disk, a call that slipped past the argument checks could not fail merely for
  // want of a sign-in, and the two checks at the end would notice its effects.
  sign_in();
  struct Case {
    // `text` is the plain message; `err` encodes it as the JSON string that the page receives. A
    // wrong JSON type reads "invalid type", whereas a number of the right type but out of range,
    // such as -1 for u64, reads "invalid value". An absent key has a wording of its own, and null
    // counts as a wrong type, not as absent.
    std::string_view name, args, text;
  } cases[] = {
      {"start_node", R"({"models": []})",
       "invalid args `deviceName` for command `start_node`: command start_node missing required key deviceName"},
      {"start_node", R"({"deviceName": "D"})",
       "invalid args `models` for command `start_node`: command start_node missing required key models"},
      {"start_node", R"({"deviceName": 5, "models": []})",
       "invalid args `deviceName` for command `start_node`: invalid type: integer `5`, expected a string"},
      {"start_node", R"({"deviceName": "D", "models": "a"})",
       "invalid args `models` for command `start_node`: invalid type: string \"a\", expected a sequence"},
      {"start_node", R"({"deviceName": "D", "models": ["a", 1]})",
       "invalid args `models` for command `start_node`: invalid type: integer `1`, expected a string"},
      {"start_node", R"({"deviceName": "D", "models": [], "relayUrl": true})",
       "invalid args `relayUrl` for command `start_node`: invalid type: boolean `true`, expected a string"},
      {"device_auth_poll", R"({"deviceCode": "c", "interval": -1, "expiresIn": 600})",
       "invalid args `interval` for command `device_auth_poll`: invalid value: integer `-1`, expected u64"},
      {"device_auth_poll", R"({"deviceCode": "c", "interval": 5})",
       "invalid args `expiresIn` for command `device_auth_poll`: command device_auth_poll missing required key expiresIn"},
      {"device_auth_poll", R"({"interval": 5, "expiresIn": 600})",
       "invalid args `deviceCode` for command `device_auth_poll`: command device_auth_poll missing required key deviceCode"},
      {"save_node_config", "{}",
       "invalid args `config` for command `save_node_config`: command save_node_config missing required key config"},
      {"save_node_config", R"({"config": 3})",
       "invalid args `config` for command `save_node_config`: invalid type: integer `3`, expected struct NodePreferences"},
      {"zundra_projects", R"({"baseUrl": null})",
       "invalid args `baseUrl` for command `zundra_projects`: invalid type: null, expected a string"},
      {"pair_zundra_project", R"({"baseUrl": "b", "projectId": "p", "projectTitle": "t", "deviceName": "d"})",
       "invalid args `capabilities` for command `pair_zundra_project`: command pair_zundra_project missing required key capabilities"},
      {"set_zundra_pairing_status", R"({"pairingId": "p"})",
       "invalid args `status` for command `set_zundra_pairing_status`: command set_zundra_pairing_status missing required key status"},
      {"unpair_zundra_project", "{}",
       "invalid args `pairingId` for command `unpair_zundra_project`: command unpair_zundra_project missing required key pairingId"},
      {"refresh_zundra_activity", R"({"baseUrl": ["x"]})",
       "invalid args `baseUrl` for command `refresh_zundra_activity`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    Call result = call(c.name, c.args);
    // A call with bad arguments still counts as handled: the error travels in the reply, and the
    // return value speaks only about the name.
    EXPECT_TRUE(result.handled) << c.name;
    EXPECT_EQ(result.reply, err(c.text)) << c.name << " " << c.args;
  }
  // A preferences file would mean that `save_node_config` ran, and a running node that
  // `start_node` did.
  EXPECT_FALSE(std::filesystem::exists(prefs_file()));
  EXPECT_FALSE(app_.node->running());
}

TEST_F(NodeCommands, EveryCommandAnswersThroughTheDispatcher) {
  // Points the engine at a program that does not exist, so the result of `discover_models` does
  // not depend on what is installed on this computer.
  app_.engine = std::make_shared<const zivodov::Engine>(zivodov::Engine().set_program("/nonexistent/vesk.run"));
  const std::string zundra = "Zundra pairing is not configured on this Node";
  // The rows run in order on one fixture and share its state. `stop_node` comes after
  // `start_node`, so `node_running` has to answer false whether or not the start succeeded.
  struct Case {
    std::string_view name, args;
    std::optional<node::CommandReply> reply;  // none: only that a reply came
    bool waits_on_clock = false;              // sleeps on the account service's clock first
  } cases[] = {
      {"sign_out", "{}", ok("null")},
      {"auth_status", "{}", ok(R"({"signed_in":false})")},
      {"device_auth_start", "{}", std::nullopt},  // the account service is not reachable here
      {"device_auth_poll", R"({"deviceCode": "c", "interval": 1, "expiresIn": 60})", std::nullopt, true},
      {"start_node", R"({"deviceName": "D", "models": []})", std::nullopt},
      {"stop_node", "{}", ok("null")},
      {"drain_node", "{}", ok("null")},
      {"resume_node", "{}", ok("null")},
      {"node_running", "{}", ok("false")},
      {"load_node_config", "{}", std::nullopt},
      {"save_node_config", R"({"config": {}})", std::nullopt},
      // No engine here: both lists empty, never an error.
      {"discover_models", "{}", ok(R"({"installedModels":[],"capabilityModels":[]})")},
      // Not signed in: the service calls end at the session; the pairing lookups before it.
      {"zundra_projects", R"({"baseUrl": "https://z.test"})", std::nullopt},
      {"zundra_pairings", R"({"baseUrl": "https://z.test"})", std::nullopt},
      {"pair_zundra_project",
       R"({"baseUrl": "https://z.test", "projectId": "p", "projectTitle": "t", "deviceName": "d", "capabilities": {"x": 1}})",
       std::nullopt},
      {"set_zundra_pairing_status", R"({"pairingId": "p", "status": "paused"})", err(zundra)},
      {"unpair_zundra_project", R"({"pairingId": "p"})", err(zundra)},
      {"refresh_zundra_activity", R"({"baseUrl": "https://z.test"})", std::nullopt},
      {"restart_zundra_executor", "{}", ok("null")},
      {"zundra_diagnostics", "{}", ok("[]")},
  };
  // A new command needs a row above and a new count here.
  ASSERT_EQ(std::size(cases), 20u);
  for (const auto& c : cases) {
    EXPECT_TRUE(node::is_command(c.name)) << c.name;
    Call result;
    // The manual clock moves only when a test advances it, so the blocking `call` would sit out
    // its 20 seconds here. The reply is taken as a future while this thread moves the time.
    if (c.waits_on_clock) {
      auto reply = call_async(c.name, c.args);
      // The command must already be asleep before the clock moves. An advance made too early would
      // pass unseen, and the sleep would then start from the later time. One second is enough
      // because the row asks for an interval of 1.
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      clock_->advance(std::chrono::seconds(1));
      ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      result = {true, reply.get()};
    } else {
      result = call(c.name, c.args);
    }
    ASSERT_TRUE(result.handled) << c.name;
    // Rows without an expected reply depend on parts this test does not fix, so only the form of
    // their answer is checked below.
    if (c.reply) {
      EXPECT_EQ(result.reply, *c.reply) << c.name;
    }
    // Every reply is one JSON value; an error is a JSON string.
    auto parsed = nlohmann::json::parse(result.reply.json, nullptr, false);
    // Parsing was told not to throw, so text that is not valid JSON arrives as a discarded value
    // and the failure can name the command.
    EXPECT_FALSE(parsed.is_discarded()) << c.name << ": " << result.reply.json;
    if (!result.reply.ok) {
      EXPECT_TRUE(parsed.is_string()) << c.name;
    }
  }
}

TEST_F(NodeCommands, MainThreadCommandsReplyBeforeTheDispatcherReturns) {
  // `save_node_config` gets no config here, so its reply is an argument error. That too has to
  // come on the calling thread.
  for (std::string_view name :
       {"sign_out", "auth_status", "drain_node", "resume_node", "node_running", "load_node_config", "save_node_config",
        "zundra_diagnostics", "restart_zundra_executor"}) {
    bool replied = false;
    const auto caller = std::this_thread::get_id();
    std::thread::id replier;
    // Calls the dispatcher directly, because the fixture's `call` waits for the reply and would
    // hide one that comes late. The callback holds references to locals of this loop, which is
    // sound only while the reply comes before the dispatcher returns.
    EXPECT_TRUE(node::dispatch_command(app_, name, "{}", [&](node::CommandReply) {
      replied = true;
      replier = std::this_thread::get_id();
    }));
    EXPECT_TRUE(replied) << name;
    EXPECT_TRUE(replier == caller) << name;
  }
}

TEST_F(NodeCommands, LoadNodeConfigAnswersTheDefaultsForAForeignSchemaAndWritesNothing) {
  const std::string foreign = R"({"schema": "other", "deviceName": "X"})";
  write_file(prefs_file(), foreign);
  Call loaded = call("load_node_config");
  ASSERT_TRUE(loaded.reply.ok);
  // Compares the exact text, so a changed default or a different order of keys shows as well. The
  // device name "X" from the foreign file must not leak through.
  EXPECT_EQ(loaded.reply.json, runtime::json::compact_text(config::NodePreferences{}));
  auto reply = nlohmann::json::parse(loaded.reply.json);
  EXPECT_EQ(reply["schema"], "vesk.run.node.config.v1");
  EXPECT_EQ(reply["deviceName"], "");
  // Loading must leave a file it does not understand byte for byte as it was.
  EXPECT_EQ(read_file(prefs_file()), foreign);
}

TEST_F(NodeCommands, SaveNodeConfigRefusesABadUrlAndKeepsTheFile) {
  // A first good save provides a file whose bytes the refused saves can be compared with.
  ASSERT_TRUE(call("save_node_config", R"({"config": {"deviceName": "First"}})").reply.ok);
  const std::string before = read_file(prefs_file());
  // The scheme check is case-sensitive: "WSS" is refused just like "https".
  for (std::string_view args : {R"({"config": {"relayUrl": "https://relay.test/agent"}})",
                                R"({"config": {"relayUrl": "WSS://relay.test/agent"}})"}) {
    EXPECT_EQ(call("save_node_config", args).reply, err("Relay URL must use ws or wss")) << args;
  }
  EXPECT_EQ(call("save_node_config", R"({"config": {"zundraUrl": "ftp://z.test"}})").reply,
            err("Zundra URL must use http or https"));
  EXPECT_EQ(read_file(prefs_file()), before);
}

TEST_F(NodeCommands, SaveNodeConfigAnswersTheNormalizedRecord) {
  // Every field needs work: the schema is replaced, blanks and trailing slashes go, and the models
  // are trimmed, freed of empty and repeated names and sorted. " b", "a", "", "a " and "b"
  // therefore end as "a" and "b".
  Call saved = call("save_node_config", R"({"config": {"schema": "x", "relayUrl": " wss://r.test/agent/// ",
                                                        "deviceName": " Desk ", "models": [" b", "a", "", "a ", "b"]}})");
  ASSERT_TRUE(saved.reply.ok) << saved.reply.json;
  auto reply = nlohmann::json::parse(saved.reply.json);
  EXPECT_EQ(reply["schema"], "vesk.run.node.config.v1");
  EXPECT_EQ(reply["relayUrl"], "wss://r.test/agent");
  EXPECT_EQ(reply["deviceName"], "Desk");
  EXPECT_EQ(reply["models"], (nlohmann::json{"a", "b"}));
  // The reply to a save is the stored record itself, so loading right afterwards has to give the
  // identical text.
  EXPECT_EQ(call("load_node_config").reply, saved.reply);
}

TEST_F(NodeCommands, SaveNodeConfigKeepsTheFileWhenTheCredentialFileCannotFollow) {
  // A credential file with a foreign schema makes the second half of the save fail, after the
  // preferences have been written.
  write_file(config_dir() / "zundra-executor-credentials.json", R"({"schema": "foreign"})");
  Call saved = call("save_node_config", R"({"config": {"deviceName": "Desk"}})");
  EXPECT_FALSE(saved.reply.ok);
  EXPECT_TRUE(nlohmann::json::parse(saved.reply.json).is_string());
  // The new name is on disk although the command answered with an error, so a failed save does not
  // mean that nothing changed.
  EXPECT_EQ(nlohmann::json::parse(read_file(prefs_file()))["deviceName"], "Desk");
}

TEST_F(NodeCommands, RestartAndDiagnosticsUseTheSupervisorState) {
  // The accessor hands out a reference, so the test can set the flag as a failed executor would
  // leave it. A restart has to clear it and leave a request behind.
  app_.supervisor.paused_after_failure() = true;
  EXPECT_EQ(call("restart_zundra_executor").reply, ok("null"));
  EXPECT_FALSE(app_.supervisor.paused_after_failure());
  EXPECT_TRUE(app_.supervisor.restart_requested());

  app_.supervisor.push_diagnostic("first");
  app_.supervisor.push_diagnostic("say \"x\"");
  // Lines come back oldest first, and quotes inside a line are escaped in the JSON array.
  EXPECT_EQ(call("zundra_diagnostics").reply, ok(R"(["first","say \"x\""])"));
}

TEST(ZundraSupervisorState, KeepsAtMost120LinesDroppingTheOldest20) {
  zundra_supervisor::ZundraSupervisorState state;
  for (int i = 0; i < 121; ++i) state.push_diagnostic(std::to_string(i));
  auto lines = state.diagnostics();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.front(), "20");
  EXPECT_EQ(lines.back(), "120");
  // Copies share one list. The supervisor service takes this state by value, so lines it pushes
  // must be visible through the application's own object.
  zundra_supervisor::ZundraSupervisorState copy = state;
  copy.push_diagnostic("shared");
  EXPECT_EQ(state.diagnostics().back(), "shared");
}

}  // namespace
