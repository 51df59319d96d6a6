// Generation jobs on the fake engine: command lines, input and reference images from the loopback
// HTTPS server, streamed progress, the engine's failures and the end of a torn-down run.
#include "zivodov/generation.hpp"

#include "runtime/spawn.hpp"
#include "support/https_fake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::JobKind;
using protocol::JobRequest;
using Args = std::vector<std::string>;

// Sets only the kind, prompt and size. Everything else stays at its default, so an option that
// appears in a command line comes either from the test or from a default of the code under test.
JobRequest request_of(JobKind kind, std::string prompt = "a cat") {
  JobRequest r;
  r.kind = kind;
  r.prompt = std::move(prompt);
  r.width = 64;
  r.height = 48;
  return r;
}

// Takes the first list by value, so a shared base list stays unchanged and can be extended again.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The float and double cases of 0.1 must both give "0.1". Widening the float to double before
// printing would show its rounding error, as 0.10000000149011612. Large values are written out in
// full, without an exponent.
TEST(GenerationArgs, NumbersAreShortestFixedText) {
  EXPECT_EQ(zivodov::engine_number(10.0), "10");
  EXPECT_EQ(zivodov::engine_number(2.5), "2.5");
  EXPECT_EQ(zivodov::engine_number(0.75f), "0.75");
  EXPECT_EQ(zivodov::engine_number(0.1f), "0.1");
  EXPECT_EQ(zivodov::engine_number(0.1), "0.1");
  EXPECT_EQ(zivodov::engine_number(1e21), "1000000000000000000000");
  EXPECT_EQ(zivodov::engine_number(-0.5), "-0.5");
  EXPECT_EQ(zivodov::engine_number(std::nan("")), "NaN");
  EXPECT_EQ(zivodov::engine_number(HUGE_VAL), "inf");
  EXPECT_EQ(zivodov::engine_number(-HUGE_VALF), "-inf");
}

// The base list has twelve entries, with the prompt at index 3 and the model at index 5. Optional
// arguments follow it in a fixed order, which the whole-list comparisons pin down.
TEST(GenerationArgs, ImageCommandLines) {
  const fs::path out = "/w/j.png";
  const Args base{"image",    "generate", "--prompt", "a cat", "--model",  "image-klein-9b",
                  "--output", "/w/j.png", "--width",  "64",    "--height", "48"};
  JobRequest plain = request_of(JobKind::image);
  EXPECT_EQ(zivodov::image_arguments(plain, out, false, {}), base);
  EXPECT_EQ(zivodov::image_arguments(plain, out, true, {}), concat(base, {"--progress-json"}));

  JobRequest full = plain;
  // A model that is set but empty is passed on as it is; the default name is used only when none
  // is set. A negative prompt of blanks is likewise kept.
  full.model = "";
  full.negative_prompt = "  ";
  full.steps = 30;
  full.seed = -1;
  full.input_strength = 0.75f;
  full.lyrics = "ignored";
  full.duration_seconds = 3;
  // The reference paths are passed as given, so a gap in their numbering does not matter. The
  // lyrics and the duration set above have no place in an image command and must not show up.
  zivodov::ImageInputs inputs{fs::path("/w/j-input.png"), {"/w/j-ref-1.png", "/w/j-ref-3.png"}};
  Args want = base;
  want[5] = "";
  want = concat(want, {"--progress-json", "--negative-prompt", "  ", "--steps", "30", "--seed", "-1", "--input",
                       "/w/j-input.png", "--strength", "0.75", "--ref-image", "/w/j-ref-1.png", "--ref-image",
                       "/w/j-ref-3.png"});
  EXPECT_EQ(zivodov::image_arguments(full, out, true, inputs), want);

  // An empty negative prompt is left out, and a strength without an input image too.
  JobRequest empty_negative = plain;
  empty_negative.negative_prompt = "";
  empty_negative.input_strength = 0.5f;
  EXPECT_EQ(zivodov::image_arguments(empty_negative, out, false, {}), base);
  // A prompt that looks like an option is still the value of "--prompt" here.
  EXPECT_EQ(zivodov::image_arguments(request_of(JobKind::image, "-x"), out, false, {})[3], "-x");
}

// Music and video take the prompt as a bare argument at index 2, not as the value of an option.
// That is why a leading dash is refused for them but accepted for images.
TEST(GenerationArgs, MusicAndVideoCommandLines) {
  JobRequest music = request_of(JobKind::music, "");
  EXPECT_EQ(zivodov::music_arguments(music, "/w/j.wav"),
            (Args{"music", "generate", "", "--model", "music-acestep", "--output", "/w/j.wav", "--quiet"}));
  music.duration_seconds = 2.5;
  music.steps = 8;
  music.seed = 7;
  music.lyrics = " la la ";
  music.input_image_url = "http://127.0.0.1:1/ignored";
  EXPECT_EQ(zivodov::music_arguments(music, "/w/j.wav"),
            (Args{"music", "generate", "", "--model", "music-acestep", "--output", "/w/j.wav", "--quiet", "--duration",
                  "2.5", "--steps", "8", "--seed", "7", "--lyrics", " la la "}));
  // Lyrics made only of blanks add no option, and the blank may be a multi-byte character. That
  // leaves 8 base entries and three pairs for duration, steps and seed: 8 + 6 = 14. Index 9 is the
  // value of --duration, where 10.0 becomes "10".
  music.lyrics = " \t\xE2\x80\x83";
  music.duration_seconds = 10;
  EXPECT_EQ(zivodov::music_arguments(music, "/w/j.wav")->at(9), "10");
  EXPECT_EQ(zivodov::music_arguments(music, "/w/j.wav")->size(), 14u);

  // The steps are set here but have no counterpart in the expected video command. The strength is
  // also missing from the first list, because it is passed only along with an input image.
  JobRequest video = request_of(JobKind::video);
  video.steps = 9;
  video.fps = 24;
  video.num_frames = 97;
  video.duration_seconds = 4;
  video.seed = 3;
  video.input_strength = 0.5f;
  video.model = "v";
  EXPECT_EQ(zivodov::video_arguments(video, "/w/j.mp4", std::nullopt),
            (Args{"video",   "generate", "a cat",        "--model", "v",       "--output",   "/w/j.mp4",
                  "--width", "64",       "--height",     "48",      "--quiet", "--duration", "4",
                  "--fps",   "24",       "--num-frames", "97",      "--seed",  "3"}));
  auto with_input = zivodov::video_arguments(video, "/w/j.mp4", fs::path("/w/j-video-input.jpg"));
  ASSERT_TRUE(with_input);
  EXPECT_EQ(Args(with_input->end() - 4, with_input->end()),
            (Args{"--image", "/w/j-video-input.jpg", "--image-strength", "0.5"}));
  EXPECT_EQ(zivodov::video_arguments(request_of(JobKind::video), "/o", std::nullopt)->at(4), "video-ltx23-av-mlx");

  // A prompt that would become an engine option is refused.
  EXPECT_EQ(zivodov::music_arguments(request_of(JobKind::music, "--output=/etc/x"), "/o").error().message(),
            "music prompt must not begin with \"-\"");
  EXPECT_FALSE(zivodov::video_arguments(request_of(JobKind::video, "-h"), "/o", std::nullopt));
}

// Runs whole jobs against a scripted engine and a local HTTPS server. The script is steered
// through FAKE_GEN_ variables and logs its arguments to a file, so a test can check both what the
// job returned and how the engine was started.
class Generation : public ::testing::Test {
protected:
  // The certificates are made once before the first test and shared by the suite; the tests only
  // read them. Each test still gets its own server.
  static void SetUpTestSuite() { pki = new test_support::TestPki(); }
  static void TearDownTestSuite() { delete pki; }

  void SetUp() override {
    root = fs::temp_directory_path() / ("generation-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The work folder is only named here, not created, so the jobs also run with a folder that
    // does not exist yet.
    folder = root / "work";
    fs::create_directories(root);
    vesk.set_program(VESK_SOURCE_DIR "/tests/fakes/engine_generate");
    vesk.set_env("FAKE_GEN_ARGS_FILE", (root / "args.jsonl").string());
    fake = std::make_unique<test_support::HttpsFake>(pki->loopback);
  }
  void TearDown() override { fs::remove_all(root); }

  // The server's certificate is signed by the test CA, so a download succeeds only if the client
  // is given that CA as its trust anchor.
  runtime::http::ClientOptions downloads() const { return {.trust_anchors_pem = pki->ca.cert_pem()}; }

  struct Run {
    runtime::Result<zivodov::GenerationOutput> output;
    std::vector<zivodov::JobProgressUpdate> updates;
  };
  // Runs one job to its end and only then drains the updates. Nobody reads the queue while the job
  // runs, which is why it has to be unbounded.
  Run run(const std::string& job_id, JobRequest request) {
    auto [tx, rx] = runtime::unbounded_queue<zivodov::JobProgressUpdate>();
    Run r{rt.block_on(zivodov::generate_job_output(vesk, folder, job_id, std::move(request),
                                                   std::optional<zivodov::ProgressSender>(std::move(tx)), downloads())),
          {}};
    while (auto u = rx.try_recv()) r.updates.push_back(*u);
    return r;
  }
  // The argument lists the engine was started with, in order.
  std::vector<Args> runs() const {
    // The log holds one JSON array per line. If the engine was never started there is no file, and
    // the result is an empty list.
    std::vector<Args> out;
    std::ifstream in(root / "args.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).get<Args>());
    return out;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static test_support::TestPki* pki;
  // The fake engine's script goes to it through its own environment.
  zivodov::Engine vesk;
  runtime::Runtime rt{4};
  std::unique_ptr<test_support::HttpsFake> fake;
  fs::path root, folder;
};
test_support::TestPki* Generation::pki = nullptr;

TEST_F(Generation, ImageRunStreamsEveryStepAndReturnsTheOutput) {
  JobRequest request = request_of(JobKind::image);
  request.steps = 5;
  // The two help modes lead to different engine command lines, with and without --progress-json,
  // yet both must yield the same updates: {1,5} to {5,5}, once each.
  for (const char* help : {"", "plain"}) {
    vesk.set_env("FAKE_GEN_HELP", help);
    vesk.set_env("FAKE_GEN_REPEAT", "1");
    auto r = run("j1", request);
    ASSERT_TRUE(r.output) << r.output.error().message();
    EXPECT_EQ(r.output->path, folder / "j1.png");
    EXPECT_EQ(r.output->content_type, "image/png");
    EXPECT_EQ(r.output->output_kind, "image");
    std::vector<zivodov::JobProgressUpdate> want;
    for (std::uint32_t k = 1; k <= 5; ++k) want.push_back({k, 5});
    EXPECT_EQ(r.updates, want) << "help mode '" << help << "'";
  }
  auto all = runs();
  // Two jobs make four engine starts, because each image job first asks for the help text. Entries
  // 0 and 2 are those probes; 1 and 3 are the real runs.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Args{"image", "generate", "--help"}));
  const Args base{
      "image",   "generate", "--prompt", "a cat", "--model", "image-klein-9b", "--output", (folder / "j1.png").string(),
      "--width", "64",       "--height", "48"};
  EXPECT_EQ(all[1], concat(base, {"--progress-json", "--steps", "5"}));
  EXPECT_EQ(all[3], concat(base, {"--steps", "5"}));
}

// Neither help text on standard error nor a failing help command counts as support for
// --progress-json. The job itself still succeeds, just with the plain twelve arguments.
TEST_F(Generation, TheProbeSaysYesOnlyOnACleanStandardOutput) {
  for (const char* help : {"stderr", "fail"}) {
    vesk.set_env("FAKE_GEN_HELP", help);
    auto r = run("p", request_of(JobKind::image));
    ASSERT_TRUE(r.output) << r.output.error().message();
    EXPECT_EQ(runs().back().size(), 12u) << help;  // no "--progress-json"
    EXPECT_EQ(r.updates.size(), 4u) << help;       // text lines still count
  }
}

TEST_F(Generation, InputAndReferenceImages) {
  fake->push("GET", "/in.png", {.body = "INPUT", .content_type = "image/png"});
  fake->push("GET", "/r1.png", {.body = "REF1", .content_type = "image/png"});
  JobRequest request = request_of(JobKind::image);
  request.input_image_url = fake->origin() + "/in.png";
  request.input_image_data = "aGk=";  // the URL wins
  request.input_strength = 0.25f;
  // Empty entries are skipped without closing the gap: the second entry keeps its index 1, so its
  // file is j2-ref-1.png and no other reference is passed.
  request.reference_image_urls = std::vector<std::string>{"", fake->origin() + "/r1.png", ""};
  auto r = run("j2", request);
  ASSERT_TRUE(r.output) << r.output.error().message();
  EXPECT_EQ(read(folder / "j2-input.png"), "INPUT");
  EXPECT_EQ(read(folder / "j2-ref-1.png"), "REF1");
  EXPECT_FALSE(fs::exists(folder / "j2-input.jpg"));
  const Args args = runs().back();
  ASSERT_GE(args.size(), 12u);
  // Skips the twelve base arguments and compares only what the options and the downloaded files
  // added.
  EXPECT_EQ(Args(args.begin() + 12, args.end()),
            (Args{"--progress-json", "--input", (folder / "j2-input.png").string(), "--strength", "0.25", "--ref-image",
                  (folder / "j2-ref-1.png").string()}));

  // Decoded data becomes a .jpg; an empty text an empty file.
  JobRequest data = request_of(JobKind::video);
  // Data that is set but empty still counts as an input image, so the engine gets --image with a
  // file of zero bytes. Index 12 is the first place after the base video arguments, which end with
  // --quiet.
  data.input_image_data = "";
  auto v = run("j3", data);
  ASSERT_TRUE(v.output) << v.output.error().message();
  EXPECT_TRUE(fs::exists(folder / "j3-video-input.jpg"));
  EXPECT_EQ(fs::file_size(folder / "j3-video-input.jpg"), 0u);
  EXPECT_EQ(runs().back().at(12), "--image");
  EXPECT_EQ(v.output->content_type, "video/mp4");
  EXPECT_TRUE(v.updates.empty());

  // A music job fetches nothing.
  JobRequest music = request_of(JobKind::music);
  music.input_image_url = fake->origin() + "/never";
  music.reference_image_urls = std::vector<std::string>{fake->origin() + "/never"};
  auto m = run("j4", music);
  ASSERT_TRUE(m.output) << m.output.error().message();
  EXPECT_EQ(m.output->path, folder / "j4.wav");
  // The two requests are the input image and the one reference of job j2. Neither the inline data
  // nor the music job's URLs added another.
  EXPECT_EQ(fake->request_count(), 2u);
}

TEST_F(Generation, FailuresEndTheJobWithTheirText) {
  fake->push("GET", "/r0.png", {.body = "R0"});
  fake->push("GET", "/gone.png", {.status = 404, .body = "nope"});
  JobRequest refs = request_of(JobKind::image);
  // References are fetched in order and the first failure ends the job: r0 and gone make two
  // requests, and after.png is never asked for.
  refs.reference_image_urls = std::vector<std::string>{fake->origin() + "/r0.png", fake->origin() + "/gone.png",
                                                       fake->origin() + "/after.png"};
  auto r = run("f1", refs);
  EXPECT_EQ(r.output.error().message(), "download " + fake->origin() + "/gone.png failed: 404 Not Found");
  EXPECT_EQ(fake->request_count(), 2u);
  EXPECT_EQ(runs().size(), 1u);  // only the probe ran

  JobRequest bad = request_of(JobKind::image);
  bad.input_image_data = "not base64!";
  EXPECT_TRUE(run("f2", bad).output.error().message().starts_with("bad input_image_data: "));
  JobRequest empty_url = request_of(JobKind::video);
  // An empty input URL is an error, unlike an empty entry in the reference list, which is skipped.
  empty_url.input_image_url = "";
  EXPECT_FALSE(run("f3", empty_url).output);

  vesk.set_env("FAKE_GEN_NO_OUTPUT", "1");
  // A zero exit code is not enough; the output file must exist too. The quote in the job id checks
  // that the path is escaped in the message, where it appears as a backslash and a quote.
  EXPECT_EQ(run("f\"4", request_of(JobKind::music)).output.error().message(),
            "vesk.run reported success but produced no file at \"" + (folder / "f\\\"4.wav").string() + "\"");
  vesk.set_env("FAKE_GEN_NO_OUTPUT", std::nullopt);

  vesk.set_env("FAKE_GEN_EXIT", "2");
  // Only the end of the error text is trimmed: the trailing blank and line break go, while the two
  // blanks that indent the second line stay.
  vesk.set_env("FAKE_GEN_STDERR", "  out of memory \n");
  EXPECT_EQ(run("f5", request_of(JobKind::video)).output.error().message(),
            "vesk.run video generate failed: notice\n  out of memory");
  EXPECT_EQ(run("f6", request_of(JobKind::music)).output.error().message(),
            "vesk.run music generate failed: notice\n  out of memory");
  vesk.set_env("FAKE_GEN_STDERR", std::nullopt);
  // The image failure quotes only the last 16384 bytes of standard error.
  vesk.set_env("FAKE_GEN_STDERR_BYTES", "20000");
  // Of the 20000 bytes, the first 3616 are dropped and 16384 remain in the message.
  auto image = run("f7", request_of(JobKind::image));
  EXPECT_EQ(image.output.error().message(), "vesk.run image generate failed: " + std::string(16384, 'x'));
  vesk.set_env("FAKE_GEN_EXIT", std::nullopt);
  vesk.set_env("FAKE_GEN_STDERR_BYTES", std::nullopt);

  // A last progress line without its line end gives no update.
  vesk.set_env("FAKE_GEN_TAIL", "Generating (9/9)");
  EXPECT_EQ(run("f8", request_of(JobKind::image)).updates.size(), 4u);

  // A prompt that would be an option, and an id that is no file name, run nothing.
  const std::size_t before = runs().size();
  JobRequest dash = request_of(JobKind::video, "--help");
  dash.input_image_url = fake->origin() + "/never";
  EXPECT_EQ(run("f9", dash).output.error().message(), "video prompt must not begin with \"-\"");
  EXPECT_FALSE(run("a/b", request_of(JobKind::image)).output);
  EXPECT_EQ(runs().size(), before);
  EXPECT_EQ(fake->request_count(), 2u);

  // A missing engine fails every kind of job as not found (the image job once its probe said no).
  vesk.set_program((root / "no-engine").string());
  // The image job takes a longer way to the same error: its probe cannot start either, which
  // counts as no support rather than ending the job there.
  for (JobKind kind : {JobKind::image, JobKind::music, JobKind::video}) {
    auto missing = run("f10", request_of(kind));
    ASSERT_FALSE(missing.output);
    EXPECT_EQ(missing.output.error().message(), "No such file or directory");
    EXPECT_TRUE(missing.output.error().is(runtime::ErrorKind::not_found));
  }
}

// Signal 0 delivers nothing and only tests whether the process exists. A process that has exited
// but has not been waited for still counts as alive, so a false result for a child also shows that
// it was reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until `pid` is gone (the test's own children are reaped by the node; others by init).
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Generation, AStoppedRunKillsTheEnginesGroup) {
  const fs::path pid_file = root / "pids";
  vesk.set_env("FAKE_GEN_PID_FILE", pid_file.string());
  // The job is spawned rather than awaited, so the test thread stays free to stop it midway. It
  // gets no progress sender, which is optional.
  auto task = runtime::spawn(rt.executor(), zivodov::generate_job_output(vesk, folder, "s1", request_of(JobKind::image),
                                                                         std::nullopt, downloads()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid file is the sign that the engine is really running. Stopping earlier could hit the job
  // before there was a process group to kill.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t engine = 0, helper = 0;
  std::ifstream(pid_file) >> engine >> helper;
  ASSERT_TRUE(process_alive(engine) && process_alive(helper));
  task.abort();
  auto result = task.wait_blocking();
  // An aborted task gives no result. wait_blocking returns only after the job's cleanup, so the
  // engine can be checked at once, while the helper, which is not the test's own child, is given
  // time to disappear.
  EXPECT_FALSE(result);
  // The engine was awaited before the call returned; its helper in the same group was killed.
  EXPECT_FALSE(process_alive(engine));
  EXPECT_TRUE(ends_within(helper, std::chrono::seconds(10)));
}

// An engine that exits leaving a helper on its stdout and stderr holds neither the job nor a stop
// that comes after its exit; the helper goes.
TEST_F(Generation, AHelperLeftOnTheEnginesPipesHoldsNeitherTheJobNorAStop) {
  const fs::path pid_file = root / "helper.pid";
  vesk.set_program(VESK_SOURCE_DIR "/tests/fakes/leave-descendant");
  vesk.set_env("LEAVE_THEN", VESK_SOURCE_DIR "/tests/fakes/engine_generate");
  vesk.set_env("LEAVE_PID_FILE", pid_file.string());
  // Reads the file anew at each call, so it returns the helper of the latest run.
  const auto helper = [&] {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid;
  };
  {  // the job
    const auto start = std::chrono::steady_clock::now();
    auto r = run("h1", request_of(JobKind::image));
    ASSERT_TRUE(r.output) << r.output.error().message();
    // Waiting for the pipes to close would take the helper's full 40 seconds, so finishing within
    // 15 shows that the job ended with the engine's exit. The helper must then be gone long before
    // its own time is up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the helper lives 40 s
    EXPECT_TRUE(ends_within(helper(), std::chrono::seconds(3)));
  }
  {  // a stop once the engine has written its output and ended
    // Removes the pid left by the first job, so the check at the end cannot pass by looking at a
    // helper that is already dead.
    fs::remove(pid_file);
    auto task = runtime::spawn(rt.executor(),
                               zivodov::generate_job_output(vesk, folder, "h2", request_of(JobKind::image),
                                                            std::nullopt, downloads()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the output file, not the pid file, because this stop has to come after the
    // engine's work is done. The short pause that follows gives the engine time to exit after
    // writing.
    while (!fs::exists(folder / "h2.png") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(folder / "h2.png"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    task.abort();
    (void)task.wait_blocking();
    // The stop may not wait for the helper to let go of the pipes, and it must still kill the
    // helper although the engine itself has already ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(ends_within(helper(), std::chrono::seconds(3)));
  }
}

}  // namespace
