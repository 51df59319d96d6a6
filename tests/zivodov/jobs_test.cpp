// The download and the three text jobs against a loopback HTTPS server and the fake engine.
#include "zivodov/asr_input.hpp"
#include "zivodov/text_jobs.hpp"

#include "support/https_fake.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::ScriptedResponse;

// Runs the audio download and the text jobs end to end: a local server gives scripted answers, the
// download stores them in a folder made for the test, and the tests check error texts, file names
// and sizes. The Jobs fixture holds the server, the client and the folder; EngineJobs adds an
// Engine whose work root lies inside that folder. The header built here is 16 bytes long, and its
// size field counts what follows the first 8 bytes, so 492 announces a file of 500. The last test
// brings its own slow server and a clock it moves by hand.
std::string riff_header(std::uint32_t size_field) {
  std::string p = "RIFF";
  // The lowest byte goes first, as RIFF requires: 1000 is 0x3E8 and becomes e8 03 00 00, which can
  // be seen in the prefix16 of the "riff truncated" row.
  for (int i = 0; i < 4; ++i) p += static_cast<char>((size_field >> (8 * i)) & 0xFF);
  return p + "WAVEfmt ";
}

class Jobs : public ::testing::Test {
protected:
  // Runs once for each suite built on this fixture. gtest finishes one suite before it starts the
  // next, so EngineJobs gets its own object after the one for Jobs has been deleted.
  static void SetUpTestSuite() { pki = new test_support::TestPki(); }
  static void TearDownTestSuite() { delete pki; }

  void SetUp() override {
    // Process id and test name together keep parallel runs apart.
    folder = fs::temp_directory_path() / ("jobs-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left a folder behind; its files would upset the
    // checks on the folder's contents.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fake = std::make_unique<test_support::HttpsFake>(pki->loopback);
    // The server's certificate comes from the test's own authority, so the client needs it as a
    // trust anchor for the handshake to succeed.
    client =
        std::make_unique<runtime::http::Client>(runtime::http::ClientOptions{.trust_anchors_pem = pki->ca.cert_pem()});
  }
  void TearDown() override { fs::remove_all(folder); }

  runtime::Result<fs::path> download(const std::string& path) {
    return rt.block_on(zivodov::download_asr_input(fake->origin() + path, folder, *client));
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    // The iteration order is unspecified, so callers may only compare an empty or a one-element
    // result.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }

  static test_support::TestPki* pki;
  runtime::Runtime rt{2};
  std::unique_ptr<test_support::HttpsFake> fake;
  std::unique_ptr<runtime::http::Client> client;
  fs::path folder;
};
// A static member that is not inline needs this definition outside the class. It is null until the
// suite is set up.
test_support::TestPki* Jobs::pki = nullptr;

TEST_F(Jobs, DownloadRefusals) {
  // The leading newline belongs to the payload: 1+6+6+11+7+7 gives the 38 bytes in the message,
  // and it is the 0a at the start of prefix16.
  const std::string html = "\n<html><body>bad gateway</body></html>";
  // Each row compares the complete message. Both "short" and "reset" deliver less than the
  // declared 1000 bytes, but a clean end and a connection reset are reported differently. In "riff
  // truncated" the server gives no length, so only the header gives the cut away: it announces
  // 1000+8 bytes and 500 arrive.
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {"404",
       {.status = 404, .body = "gone", .content_type = "text/plain"},
       "ASR download failed with HTTP status 404 Not Found"},
      {"empty", {.body = "", .content_type = ""}, "unsupported_audio_container: downloaded payload was empty"},
      {"short",
       {.body = std::string(600, 'x'), .declared_length = 1000},
       "unsupported_audio_container: downloaded payload was truncated"},
      {"html",
       {.body = html, .content_type = "text/html"},
       "unsupported_audio_container: downloaded payload was text data; status=200 OK content_type=text/html "
       "declared_length=Some(38) actual_bytes=38 prefix16=0a3c68746d6c3e3c626f64793e626164"},
      {"riff truncated",
       {.body = riff_header(1000) + std::string(484, '\0'), .content_type = "", .close_delimited = true},
       "unsupported_audio_container: truncated RIFF/WAVE payload; status=200 OK content_type=unknown "
       "declared_length=None actual_bytes=500 prefix16=52494646e803000057415645666d7420"},
      {"reset",
       {.body = std::string(100, 'x'), .declared_length = 1000, .reset_after_body = true},
       "ASR download body was truncated"},
      {"declared over limit",
       {.body = "", .declared_length = zivodov::asr_download_limit + 1},
       "ASR download exceeded the 256 MiB limit"},
  };
  for (const auto& c : cases) {
    fake->push("GET", "/audio", c.answer);
    auto got = download("/audio");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // Both answers can be refused from status and headers alone, before a file is created. The
    // name is a char pointer, so it is wrapped in a string_view to compare the text and not the
    // address.
    if (std::string_view(c.name) == "404" || std::string_view(c.name) == "declared over limit") {
      EXPECT_TRUE(files().empty()) << c.name << ": no file may exist";
    }
    // Refused downloads may leave a partial file, which would make the check for an empty folder
    // fail in a later row.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  // A scheme other than HTTP and a text that is no URL end in the same general message, before any
  // answer from the server is involved.
  EXPECT_EQ(rt.block_on(zivodov::download_asr_input("file:///etc/hostname", folder, *client)).error().message(),
            "ASR download request failed");
  EXPECT_EQ(rt.block_on(zivodov::download_asr_input("not a url", folder, *client)).error().message(),
            "ASR download request failed");
}

TEST_F(Jobs, DownloadRecognisesAndRenames) {
  // 16 header bytes and 484 zeros make 500, which matches the announced 492+8, so the payload
  // counts as complete.
  fake->push("GET", "/a.wav", {.body = riff_header(492) + std::string(484, '\0'), .content_type = "audio/wav"});
  auto got = download("/a.wav");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, folder / "input.wav");
  EXPECT_EQ(fs::file_size(*got), 500u);
  // One file in total: the download's temporary name is gone once the audio has been recognised.
  EXPECT_EQ(files(), std::vector<std::string>{"input.wav"});
}

TEST_F(Jobs, DownloadLimitIsInclusive) {
  const auto limit = zivodov::asr_download_limit;
  // The header must announce exactly the limit, or the file would be refused as truncated. 256 MiB
  // is 268435456, so the value less 8 fits into 32 bits.
  std::string head = riff_header(static_cast<std::uint32_t>(limit - 8));
  fake->push("GET", "/exact", {.body = head, .zero_fill = limit - head.size()});
  auto exact = download("/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(fs::file_size(*exact), limit);
  // Removes the 256 MiB file before the second download writes about as much again.
  fs::remove(*exact);

  // No announced length: refused at the piece that crosses the limit, which is not written.
  fake->push("GET", "/over", {.body = head, .close_delimited = true, .zero_fill = limit + 1 - head.size()});
  auto over = download("/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ASR download exceeded the 256 MiB limit");
  // The partial data stays under its temporary name after the refusal. file_size throws if the
  // file is missing, so the line also checks that it is there.
  EXPECT_LE(fs::file_size(folder / "input.download"), limit);
}

// Runs the fake engine for the jobs, configured through its own environment.
class EngineJobs : public Jobs {
protected:
  void SetUp() override {
    // The base must come first: it empties and creates the folder in which the log and the work
    // root are placed.
    Jobs::SetUp();
    args_file = folder / "args.jsonl";
    vesk.set_program(VESK_SOURCE_DIR "/tests/fakes/vesk.run");
    vesk.set_env("FAKE_ENGINE_ARGS_FILE", args_file.string());
    tmp = folder / "tmp";
    fs::create_directories(tmp);
    // With the work root inside the test's folder, TearDown also removes whatever the jobs leave
    // behind.
    vesk.set_work_root(tmp);
  }
  // Sets all three variables on each call, so an error text or exit code from an earlier step
  // cannot leak into the next one.
  void engine(const char* out, const char* err = "", const char* exit = "0") {
    vesk.set_env("FAKE_ENGINE_STDOUT", out);
    vesk.set_env("FAKE_ENGINE_STDERR", err);
    vesk.set_env("FAKE_ENGINE_EXIT", exit);
  }
  // The flag as ZIVODOV_NODE_KEEP_FAILED_ASR with this value sets it.
  void keep_failed_asr(const char* value) {
    // Going through from_environment exercises the real reading of the flag without touching the
    // environment of the test process. Only the resulting flag is taken over; the temporary Engine
    // is dropped.
    auto lookup = [value](const char* name) -> const char* {
      return std::string_view(name) == "ZIVODOV_NODE_KEEP_FAILED_ASR" ? value : nullptr;
    };
    vesk.set_keep_failed_asr(zivodov::Engine::from_environment(lookup).keep_failed_asr());
  }
  std::string last_args() {
    std::ifstream in(args_file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // This is the raw JSON text, not parsed, so the comparisons include its quotes and the blanks
    // after commas. It is empty if no engine has run.
    return last;
  }
  fs::path asr_root() { return tmp / "asr"; }

  zivodov::Engine vesk;
  fs::path args_file, tmp;
};

TEST_F(EngineJobs, ChatAndEmbed) {
  protocol::ChatRequest chat{.messages = {{"user", "hi", std::nullopt}}};
  engine("  hello there \n");
  EXPECT_EQ(rt.block_on(zivodov::chat_text(vesk, chat)), "hello there");
  // The role goes into the prompt as a capitalised label: user and "hi" become "User: hi".
  EXPECT_EQ(last_args(), R"(["text", "chat", "--prompt", "User: hi", "--quiet"])");
  // The error message takes the trimmed error output; the exit code 3 does not appear in it.
  engine("", "  model missing \n", "3");
  EXPECT_EQ(rt.block_on(zivodov::chat_text(vesk, chat)).error().message(), "vesk.run text chat failed: model missing");
  // Exit code 0 is not enough: output that is blank after trimming is an error.
  engine(" \n");
  EXPECT_EQ(rt.block_on(zivodov::chat_text(vesk, chat)).error().message(),
            "vesk.run text chat returned an empty response");

  protocol::EmbedRequest embed{.texts = {"a", "b"}, .model = "e5"};
  engine(R"({"data": [{"index": 0, "embedding": [1, 2]}, {"index": 1, "embedding": [3, 4]}]})");
  auto out = rt.block_on(zivodov::embed_texts(vesk, embed));
  ASSERT_TRUE(out) << out.error().message();
  // The engine's reply names no model, so this value comes from the request.
  EXPECT_EQ(out->model, "e5");
  EXPECT_EQ(out->dimensions, 2u);
  engine("", "oom", "1");
  EXPECT_EQ(rt.block_on(zivodov::embed_texts(vesk, embed)).error().message(), "vesk.run text embed failed: oom");

  vesk.set_program((folder / "missing-engine").string());
  auto missing = rt.block_on(zivodov::chat_text(vesk, chat));
  // An engine that cannot be started gives the system's own message, without the "text chat
  // failed" prefix, and callers can recognise the case by its kind.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_TRUE(missing.error().is(runtime::ErrorKind::not_found));
}

TEST_F(EngineJobs, TranscriptionFolderIsKeptOnlyOnFailureWithTheFlag) {
  // The job's own client trusts the system roots only, so its audio comes over plain HTTP here.
  test_support::HttpsFake plain(test_support::HttpsFake::PlainTag{});
  const std::string wav = riff_header(492) + std::string(484, '\0');
  // More than one job below fetches this address, so a standing handler serves it.
  plain.on("GET", "/a.wav", [&](const auto&) { return ScriptedResponse{.body = wav, .content_type = "audio/wav"}; });
  protocol::AsrRequest request{.audio_url = plain.origin() + "/a.wav", .language = "de"};
  auto leftovers = [&] {
    std::vector<std::string> names;
    // The folder may not exist yet, and directory_iterator would throw on a missing path.
    if (fs::exists(asr_root()))
      for (const auto& e : fs::directory_iterator(asr_root())) names.push_back(e.path().filename().string());
    return names;
  };

  engine(R"({"text": "hello", "language": "en"})");
  auto ok = rt.block_on(zivodov::transcribe_speech(vesk, "asr-1", request));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->text, "hello");
  // The request asks for "de" and the engine answers "en": the result reports the engine's
  // language.
  EXPECT_EQ(ok->language, "en");
  // The path of the input file lies between the two checked parts and differs from run to run, so
  // start and end are compared separately.
  EXPECT_TRUE(last_args().starts_with(R"(["speech", "transcribe", ")")) << last_args();
  EXPECT_NE(last_args().find(
                R"(input.wav", "--backend", "auto", "--task", "transcribe", "--quiet", "--language", "de"])"),
            std::string::npos)
      << last_args();
  EXPECT_TRUE(leftovers().empty());

  // Once the container is recognised, any engine failure means undecodable audio.
  engine("", "decoder error", "1");
  // The value "true" does not switch the flag on, so the failed job's folder is removed; "1" below
  // does.
  keep_failed_asr("true");
  // The engine's "decoder error" is not passed on here, unlike in the chat and embedding jobs.
  EXPECT_EQ(rt.block_on(zivodov::transcribe_speech(vesk, "asr-2", request)).error().message(),
            "downloaded_payload_invalid_audio: verified audio container could not be decoded");
  EXPECT_TRUE(leftovers().empty());
  keep_failed_asr("1");
  EXPECT_FALSE(rt.block_on(zivodov::transcribe_speech(vesk, "asr-3", request)));
  auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  // The folder's name is the job id and a further part, so only its beginning is compared.
  EXPECT_TRUE(kept[0].starts_with("asr-3-")) << kept[0];
  EXPECT_TRUE(fs::exists(asr_root() / kept[0] / "input.wav"));

  // A job id cannot leave the transcription folder.
  EXPECT_FALSE(rt.block_on(zivodov::transcribe_speech(vesk, "../../x", request)));
  // The flag is still on, so a folder this job left under the root would be counted; the one entry
  // is that of asr-3.
  EXPECT_EQ(leftovers().size(), 1u);
}

// A server that announces a WAV file and then drips one byte at a time, each well inside the stall
// limit: the download ends once its average rate, on the job's clock, stays below the floor.
TEST_F(Jobs, DrippingServerEndsTheDownload) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the system choose a free one, which is read back after the bind and used
  // in the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Both are shared by the server thread and the test thread, hence atomic: one tells the server
  // to stop, the other tells the test that bytes are flowing.
  std::atomic<bool> done{false};
  std::atomic<int> dripped{0};
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    // The header's 99992+8 equals the announced 100000, so nothing but the slow rate is wrong with
    // the answer.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 100000\r\n\r\n" +
                             riff_header(99992);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Ends on the flag or when the client closes the connection. MSG_NOSIGNAL turns a write to a
    // closed connection into an error where a signal would end the process.
    while (!done && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
      ++dripped;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  });
  auto clock = std::make_shared<runtime::ManualClock>();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/drip";
  // Started as a future and not with block_on, because this thread has to move the clock while the
  // download is running.
  auto result = boost::asio::co_spawn(rt.executor(), zivodov::download_asr_input(url, folder, *client, clock),
                                      boost::asio::use_future);
  while (dripped < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 29 s is within the first 30 s, in which the rate is not judged. The real wait that follows
  // lets more bytes arrive and shows the download still going.
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  // Now 31 s have passed on the clock. The floor asks for 31 x 16384 = 507904 bytes, far more than
  // what has dripped in.
  clock->advance(std::chrono::seconds(2));
  // The status is kept and checked only after the thread has been joined. A failing ASSERT returns
  // at once, and destroying a thread that is still joinable ends the process.
  const auto status = result.wait_for(std::chrono::seconds(10));
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  ASSERT_EQ(status, std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  // The number of bytes depends on timing, so only the text on either side of it is compared.
  EXPECT_TRUE(got.error().message().starts_with("ASR download too slow: ")) << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(" bytes in 31 s (at least 16384 bytes/s after the first 30 s)"))
      << got.error().message();
}

}  // namespace
