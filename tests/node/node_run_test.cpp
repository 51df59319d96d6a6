#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "node/node.hpp"
#include "shell/single_instance.hpp"
#include "support/shell_recorder.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string prefs(bool launch_at_login, bool resume) {
  return std::string(
             "{\n  \"schema\": \"vesk.run.node.config.v1\",\n  \"relayUrl\": "
             "\"ws://127.0.0.1:9/agent\",\n  \"zundraUrl\": \"http://127.0.0.1:9\",\n  "
             "\"deviceName\": \"  \",\n  \"models\": [\"m1\"],\n  \"installedModels\": [],\n  "
             "\"launchAtLogin\": ") +
         (launch_at_login ? "true" : "false") + ",\n  \"resumeZundraProjects\": " + (resume ? "true" : "false") + "\n}";
}

class NodeRun : public testing::Test {
protected:
  void SetUp() override {
    app_.shell = recorder_;
    app_.executor = runtime_.executor();
    app_.config_dir = dir_;
  }
  void TearDown() override {
    if (app_.node->running()) runtime_.block_on(node::stop_node(app_));
  }
  std::vector<std::string> args(std::initializer_list<const char*> a) { return {a.begin(), a.end()}; }

  test_support::TempFolder tmp_{"node-run"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<test_support::ShellRecorder> recorder_ = std::make_shared<test_support::ShellRecorder>();
  runtime::Runtime runtime_{2};
  node::App app_;
};

TEST_F(NodeRun, OnlyTheExactBackgroundArgumentHidesTheWindow) {
  write(dir_ / "node-config.json", prefs(false, true));
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {args({"/opt/vesk-run-node"}), false},
      {args({"/opt/vesk-run-node", "--background"}), true},
      {args({"/opt/vesk-run-node", "-x", "--background", "y"}), true},
      {args({"--background"}), true},  // the program's own name counts as an argument
      {args({"/opt/vesk-run-node", "--backgrounded"}), false},
      {args({"/opt/vesk-run-node", "--BACKGROUND"}), false},
      {args({"/opt/vesk-run-node", "--background=1"}), false},
  };
  for (const auto& [a, hides] : cases) {
    recorder_->clear();
    EXPECT_TRUE(node::setup_app(app_, a));
    EXPECT_EQ(recorder_->window_requests(), hides ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
  }
  // launchAtLogin is false: nothing is started.
  EXPECT_FALSE(app_.node->running());
  EXPECT_FALSE(fs::exists(dir_ / "device-id"));
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(NodeRun, LoginStartWithoutSessionLogsTheErrorWithoutItsPrefix) {
  write(dir_ / "node-config.json", prefs(true, true));
  EXPECT_TRUE(node::setup_app(app_, args({"/opt/vesk-run-node", "--background"})));
  ASSERT_TRUE(recorder_->wait_for([](const auto& events) { return !events.empty(); }));
  auto events = recorder_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node:log");
  EXPECT_EQ(events[0].json["level"], "error");
  const std::string message = events[0].json["message"].get<std::string>();
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("auth_required"), std::string::npos) << message;
  EXPECT_FALSE(app_.node->running());
}

TEST_F(NodeRun, LoginStartWithAnEmptyDeviceNameStartsAsTheProduct) {
  write(dir_ / "node-config.json", prefs(true, true));
  // A session without an expiry counts as fresh; no account service is needed.
  write(dir_ / "auth.json",
        "{\n  \"access_token\": \"t\",\n  \"refresh_token\": null,\n  \"token_type\": null,\n  "
        "\"expires_in\": null,\n  \"obtained_at_epoch_seconds\": null\n}");
  fs::permissions(dir_ / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(node::setup_app(app_, args({"/opt/vesk-run-node", "--background"})));
  // The start saves the preferences it started with before marking the node running.
  for (int i = 0; i < 1000 && !app_.node->running(); ++i)
    recorder_->wait_for([](const auto&) { return false; }, std::chrono::milliseconds(10));
  ASSERT_TRUE(app_.node->running()) << read(dir_ / "node-config.json");
  EXPECT_NE(read(dir_ / "node-config.json").find("\"deviceName\": \"vesk.run node\""), std::string::npos);
}

TEST_F(NodeRun, CloseRequestHidesWhileRunningAndClosesWhenStopped) {
  EXPECT_TRUE(node::handle_window_event(app_, node::WindowEvent::kCloseRequested));
  EXPECT_TRUE(recorder_->window_requests().empty());
  app_.node->set_running(true);
  EXPECT_TRUE(node::handle_window_event(app_, node::WindowEvent::kOther));
  EXPECT_TRUE(recorder_->window_requests().empty());
  EXPECT_FALSE(node::handle_window_event(app_, node::WindowEvent::kCloseRequested));
  EXPECT_EQ(recorder_->window_requests(), std::vector<std::string>{"hide"});
  app_.node->set_running(false);

  node::show_main_window(app_, {"/opt/vesk-run-node", "--background"}, "/tmp");
  EXPECT_EQ(recorder_->window_requests(), (std::vector<std::string>{"hide", "show"}));
}

TEST(SingleInstance, BusNameAndObjectPathOfTheIdentifier) {
  auto names = shell::single_instance_names("run.vesk.node");
  EXPECT_EQ(names.bus_name, "run.vesk.node.SingleInstance");
  EXPECT_EQ(names.object_path, "/run/vesk/node");
  names = shell::single_instance_names("com.my-app.x-y");
  EXPECT_EQ(names.bus_name, "com.my-app.x-y.SingleInstance");
  EXPECT_EQ(names.object_path, "/com/my_app/x_y");
}

}  // namespace
