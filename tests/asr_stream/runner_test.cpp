// The session runner with the fake streaming engine on a manual clock, and its reader, writer and
// event check on plain pipes.
#include "asr_stream/runner.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "runtime/spawn.hpp"

#include "asr_stream/live_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using namespace live_test;
using asr_stream::RunnerItem;
using asr_stream::SessionControl;

// ---------------------------------------------------------------------------------------------
// The event check

TEST(LiveEvents, ValidProtocolOneEvents) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"pcm-s16le"})", true},
      {R"({"protocol":1,"type":"ready","sampleRate":16000.0,"inputFormat":"pcm-s16le"})", false},
      {R"({"protocol":1,"type":"ready","sampleRate":8000,"inputFormat":"pcm-s16le"})", false},
      {R"({"protocol":1,"type":"ready","sampleRate":16000,"inputFormat":"PCM-S16LE"})", false},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":-2.5e1,"audioMs":0,"queuedAudioMs":18446744073709551615})",
       true},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":"1","audioMs":0,"queuedAudioMs":0})", false},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":1,"audioMs":-1,"queuedAudioMs":0})", false},
      {R"({"protocol":1,"type":"stats","decodeLatencyMs":1,"audioMs":0,"queuedAudioMs":18446744073709551616})", false},
      {R"({"protocol":1,"type":"partial","utteranceId":"u","revision":0,"text":"","startMs":0,"endMs":5})", true},
      {R"({"protocol":1,"type":"commit","utteranceId":"u","revision":0,"text":"t","startMs":0,"endMs":5,"x":[1]})",
       true},
      {R"({"protocol":1,"type":"partial","revision":0,"text":"","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"commit","utteranceId":"u","revision":1.0,"text":"t","startMs":0,"endMs":5})", false},
      {R"({"protocol":1,"type":"final","reason":"end"})", true},
      {R"({"protocol":1,"type":"final"})", false},
      {R"({"protocol":1,"type":"error","code":"c","message":"m"})", true},
      {R"({"protocol":1,"type":"error","code":"c","message":null})", false},
      {R"({"protocol":1,"type":"hello"})", false},
      {R"({"protocol":1.0,"type":"final","reason":"end"})", false},
      {R"({"protocol":2,"type":"final","reason":"end"})", false},
      {R"({"type":"final","reason":"end"})", false},
      {R"({"protocol":1,"type":5,"reason":"end"})", false},
      {R"([{"protocol":1,"type":"final","reason":"end"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asr_stream::valid_cli_event(json::parse(c.text)), c.valid) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Reader and writer on pipes

struct PipeTest : ::testing::Test {
  runtime::Runtime rt{2};

  // A pipe whose read end (first) belongs to the run time.
  std::pair<asr_stream::Pipe, int> read_end() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {asr_stream::Pipe(rt.executor(), fds[0]), fds[1]};
  }
  std::pair<int, asr_stream::Pipe> write_end() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {fds[0], asr_stream::Pipe(rt.executor(), fds[1])};
  }

  // What the reader makes of `output`: events as their text, errors as "error: ...".
  std::vector<std::string> read(const std::string& output) {
    auto [pipe, fd] = read_end();
    std::thread writer([fd = fd, &output] {
      std::size_t done = 0;
      while (done < output.size()) {
        const auto n = ::write(fd, output.data() + done, output.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto [tx, rx] = runtime::unbounded_queue<RunnerItem>();
    rt.block_on(asr_stream::read_stdout(std::move(pipe), tx));
    writer.join();
    std::vector<std::string> out;
    while (auto item = rx.try_recv())
      out.push_back(item->kind == RunnerItem::Kind::event ? item->event.dump() : "error: " + item->error);
    return out;
  }
};

// A valid event of exactly `bytes` bytes (padded with blanks inside the object).
std::string event_of_size(std::size_t bytes) {
  std::string body = R"({"protocol":1,"type":"final","reason":"r")";
  return body + std::string(bytes - body.size() - 1, ' ') + "}";
}

TEST_F(PipeTest, ReaderSplitsLinesChecksEachAndGoesOnAfterBadOnes) {
  const std::string final_event = R"({"protocol":1,"type":"final","reason":"end"})";
  const std::string sorted = R"({"protocol":1,"reason":"end","type":"final"})";
  EXPECT_EQ(read(final_event + "\r\n" + "\n" + "not json\n" + R"({"protocol":1,"type":"nope"})" + "\n" + final_event),
            (std::vector<std::string>{sorted, "error: CLI emitted malformed JSONL",
                                      "error: CLI emitted malformed JSONL",
                                      "error: CLI emitted an invalid protocol-v1 event", sorted}));
  // A repeated key keeps its last value; extra keys stay.
  EXPECT_EQ(read(R"({"type":"x","protocol":1,"reason":"a","type":"final","z":{"b":1,"a":2}})"
                 "\n"),
            (std::vector<std::string>{R"({"protocol":1,"reason":"a","type":"final","z":{"a":2,"b":1}})"}));
  EXPECT_TRUE(read("").empty());
}

TEST_F(PipeTest, ReaderTakesLinesOfUpTo65536BytesWithTheirLineFeed) {
  auto ok = read(event_of_size(65535) + "\n" + event_of_size(60) + "\n");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_FALSE(ok[0].starts_with("error"));
  EXPECT_EQ(read(event_of_size(65536) + "\n" + event_of_size(60) + "\n"),
            std::vector<std::string>{"error: CLI JSONL event exceeded 64 KiB"});
  // A last line without a line feed counts without one.
  EXPECT_EQ(read(event_of_size(65536)).size(), 1u);
  EXPECT_EQ(read(event_of_size(65537)), std::vector<std::string>{"error: CLI JSONL event exceeded 64 KiB"});
}

// Reads the other end of the writer's pipe to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(PipeTest, WriterPassesTheQueuedAudioOnStopAndDropsItOnCancel) {
  for (bool stop : {true, false}) {
    auto [fd, pipe] = write_end();
    auto [tx, rx] = asr_stream::audio_queue(50);
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
    auto watch = control.subscribe();
    for (const char* f : {"ab", "cd", "ef"}) {
      ASSERT_EQ(tx.try_send(std::string(f)), runtime::TrySend::sent);
      *queued += 2;
    }
    if (stop) control.send(SessionControl{SessionControl::Stop{}});
    else control.send(SessionControl{SessionControl::Cancel{}});
    std::thread reader([&, fd = fd] {
      auto got = read_all(fd);
      EXPECT_EQ(got, stop ? "abcdef" : "");
    });
    auto result = rt.block_on(asr_stream::write_audio(std::move(pipe), std::move(rx), queued, std::move(watch)));
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(queued->load(), stop ? 0u : 6u);  // what is thrown away is not counted down
    std::string late = "gh";
    EXPECT_EQ(tx.try_send(std::move(late)), runtime::TrySend::closed);
  }
}

TEST_F(PipeTest, WriterFeedsFramesAsTheyComeAndEndsWithTheQueue) {
  auto [fd, pipe] = write_end();
  auto [tx, rx] = asr_stream::audio_queue(50);
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
  auto handle = runtime::spawn(rt.executor(),
                               asr_stream::write_audio(std::move(pipe), std::move(rx), queued, control.subscribe()));
  std::string got;
  for (int i = 0; i < 200; ++i) {
    std::string f(100, static_cast<char>('a' + i % 26));
    *queued += 100;
    ASSERT_EQ(tx.try_send(std::move(f)), runtime::TrySend::sent);
    char buf[100];
    std::size_t have = 0;
    while (have < 100) {
      const auto n = ::read(fd, buf + have, 100 - have);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
    got.append(buf, 100);
  }
  { auto gone = std::move(tx); }
  EXPECT_TRUE(handle.wait_blocking());
  EXPECT_EQ(read_all(fd), "");
  EXPECT_EQ(got.size(), 20000u);
  EXPECT_EQ(queued->load(), 0u);
}

// A writer on an empty queue waits in one place; a control change must still reach it there.
TEST_F(PipeTest, AWriterWaitingForAudioWakesForEachControlChange) {
  const SessionControl changes[] = {SessionControl{SessionControl::Stop{}}, SessionControl{SessionControl::Cancel{}},
                                    SessionControl{SessionControl::Fail{"c", "m"}}};
  for (const auto& change : changes) {
    auto [fd, pipe] = write_end();
    auto [tx, rx] = asr_stream::audio_queue(50);
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
    auto handle = runtime::spawn(rt.executor(),
                                 asr_stream::write_audio(std::move(pipe), std::move(rx), queued, control.subscribe()));
    *queued += 2;
    ASSERT_EQ(tx.try_send(std::string("ab")), runtime::TrySend::sent);
    char got[2];
    ASSERT_EQ(::read(fd, got, 2), 2);  // taken and written: the writer waits again
    std::this_thread::sleep_for(20ms);
    control.send(change);
    EXPECT_TRUE(test_support::eventually([&] { return handle.finished(); }, 5s));
    EXPECT_TRUE(handle.wait_blocking());
    EXPECT_EQ(read_all(fd), "");  // the engine's input is closed
    EXPECT_EQ(queued->load(), 0u);
    std::string late = "cd";
    EXPECT_EQ(tx.try_send(std::move(late)), runtime::TrySend::closed);
  }
}

// Frames queued while the writer is in the middle of a write (the pipe full, the engine reading
// slowly) reach the engine whole and in their order.
TEST_F(PipeTest, FramesQueuedWhileTheWriterWritesKeepTheirOrder) {
  auto [fd, pipe] = write_end();
  auto [tx, rx] = asr_stream::audio_queue(50);
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
  auto handle = runtime::spawn(rt.executor(),
                               asr_stream::write_audio(std::move(pipe), std::move(rx), queued, control.subscribe()));
  constexpr int kFrames = 600;
  auto payload = [](int i) {
    std::string f(3200, '\0');
    for (std::size_t k = 0; k < f.size(); k += 4) std::memcpy(&f[k], &i, 4);
    return f;
  };
  std::string expected;
  for (int i = 0; i < kFrames; ++i) expected += payload(i);
  std::thread feeder([&, tx = std::move(tx)] {
    for (int i = 0; i < kFrames; ++i) {
      std::string f = payload(i);
      *queued += f.size();
      while (tx.try_send(std::move(f)) == runtime::TrySend::full) std::this_thread::yield();
    }
  });
  std::string got;
  char buf[1000];  // short reads: the writer keeps finding the pipe full
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() % 50000 < sizeof buf) std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  feeder.join();
  EXPECT_TRUE(handle.wait_blocking());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(queued->load(), 0u);
}

// An engine that stops reading leaves the writer waiting for room in a full pipe; the end of the
// engine (its read end closed: EPIPE, with SIGPIPE ignored) or the runner's abort releases it.
TEST_F(PipeTest, AWriterBlockedOnAFullPipeIsReleasedByTheEnginesEndOrAnAbort) {
  std::signal(SIGPIPE, SIG_IGN);  // as the sessions do before their first engine
  for (const bool abort : {false, true}) {
    auto [fd, pipe] = write_end();
    auto [tx, rx] = asr_stream::audio_queue(50);
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
    for (int i = 0; i < 30; ++i) {  // 192000 bytes, three times what the pipe holds
      *queued += 6400;
      ASSERT_EQ(tx.try_send(std::string(6400, 'x')), runtime::TrySend::sent);
    }
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    auto handle = runtime::spawn(rt.executor(),
                                 asr_stream::write_audio(std::move(pipe), std::move(rx), queued, control.subscribe()));
    // A 6400-byte write takes two of the pipe's pages: it holds eight frames, then the writer waits.
    ASSERT_TRUE(test_support::eventually([&, fd = fd] {
      int pending = 0;
      return ::ioctl(fd, FIONREAD, &pending) == 0 && pending >= capacity / 2;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(handle.finished());
    EXPECT_GT(queued->load(), 0u);  // frames wait behind the blocked one
    if (abort) {
      handle.abort();
    } else {
      ::close(fd);
    }
    EXPECT_TRUE(test_support::eventually([&] { return handle.finished(); }, 5s));
    if (!abort) {
      auto result = handle.wait_blocking();
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find("Broken pipe"), std::string::npos) << result.error().message();
    } else {
      ::close(fd);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole sessions with the fake engine

struct Sessions : LiveFixture {
  // Feeds `n` frames of 100 ms (3200 bytes), numbered from `first`.
  void feed_audio(std::uint32_t first, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) feed(frame(kId, first + i, 3200));
  }
  // Lets the runner take what it was just handed before the test moves the clock.
  static void settle() { std::this_thread::sleep_for(100ms); }
  bool ended() {
    return wait_until([&] { return session_count() == 0; }, true);
  }
};

TEST_F(Sessions, EngineEventsReachTheRelayInOrderAndAStopEndsWithTheEnginesFinal) {
  start();
  ASSERT_TRUE(wait_event("ready"));
  EXPECT_TRUE(gate.current().busy);
  feed_audio(1, 25);  // 2.5 s
  ASSERT_TRUE(wait_until([&] { return types().size() >= 8; }));
  stop();
  ASSERT_TRUE(wait_event("final"));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(gate_free());
  EXPECT_EQ(types(), (std::vector<std::string>{"ready", "partial", "partial", "partial", "partial", "commit", "stats",
                                               "partial", "commit", "final"}));
  auto all = events();
  EXPECT_EQ(all.back(), (json{{"protocol", 1}, {"reason", "end_of_input"}, {"seq", 10}, {"type", "final"}}));
  EXPECT_EQ(all[8]["endMs"], 2500);
  // Forwarded unchanged, extra key included, written with the keys in name order.
  EXPECT_NE(texts[0].find(
                R"("event":{"inputFormat":"pcm-s16le","protocol":1,"sampleRate":16000,"seq":1,"type":"ready"})"),
            std::string::npos);
}

TEST_F(Sessions, AnEngineThatExitsWithoutFinalIsSubprocessFailedWithItsErrorOutput) {
  mode("exit_early");
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(events(),
            (std::vector<json>{
                {{"inputFormat", "pcm-s16le"}, {"protocol", 1}, {"sampleRate", 16000}, {"seq", 1}, {"type", "ready"}},
                error_of("subprocess_failed", "vesk.run exited with exit status: 0: model crashed")}));
  EXPECT_TRUE(gate_free());

  // Without error output the message ends with the status.
  texts.clear();
  mode("no_final");
  start();
  feed_audio(1, 3);
  stop();
  ASSERT_TRUE(ended());
  EXPECT_EQ(events().back(), error_of("subprocess_failed", "vesk.run exited with exit status: 0"));
}

TEST_F(Sessions, AnEngineLingeringAfterFinalIsKilledFifteenSecondsLaterWithoutAWord) {
  mode("linger");
  start();
  ASSERT_TRUE(wait_event("ready"));
  stop();
  ASSERT_TRUE(wait_event("final"));
  settle();
  advance(14900ms);
  advance(50ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_count(), 1u);
  advance(50ms);
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  EXPECT_TRUE(gate_free());
  EXPECT_EQ(types(), (std::vector<std::string>{"ready", "final"}));
}

TEST_F(Sessions, ACancelAfterTheEnginesFinalStillSendsTheCancelledFinal) {
  mode("linger");
  start();
  ASSERT_TRUE(wait_event("ready"));
  feed_audio(1, 2);
  stop();
  ASSERT_TRUE(wait_event("final"));
  cancel();
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  auto all = events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["reason"], "end_of_input");
  EXPECT_EQ(all[3], (json{{"protocol", 1}, {"reason", "cancelled"}, {"type", "final"}}));
}

TEST_F(Sessions, AStopTheEngineNeverAnswersTimesOutAfterFifteenSeconds) {
  mode("hang");
  start();
  ASSERT_TRUE(wait_event("ready"));
  feed_audio(1, 3);
  stop();
  settle();
  advance(14900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_count(), 1u);
  advance(100ms);
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  EXPECT_EQ(events().back(), error_of("stop_timeout", "vesk.run did not finish within 15 seconds"));
  EXPECT_EQ(types(), (std::vector<std::string>{"ready", "error"}));
  EXPECT_TRUE(gate_free());
}

TEST_F(Sessions, ThirtySecondsWithoutAudioAfterReadyIsIdleTimeout) {
  start();
  ASSERT_TRUE(wait_event("ready"));
  advance(10s);
  feed_audio(1, 1);  // resets the idle clock
  advance(29900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_count(), 1u);
  advance(100ms);
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  EXPECT_EQ(events().back(), error_of("idle_timeout", "no audio received for 30 seconds"));
  EXPECT_TRUE(gate_free());
}

TEST_F(Sessions, BeforeReadyNoIdleLimitAppliesAndFourHoursStopTheSession) {
  mode("no_ready");
  start();
  advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session_count(), 1u);
  EXPECT_TRUE(events().empty());
  advance(std::chrono::hours(4));
  // Stopped as by the relay: the engine sees the end of its input and says "final".
  ASSERT_TRUE(wait_event("final", true));
  ASSERT_TRUE(ended());
  EXPECT_EQ(types(), (std::vector<std::string>{"final"}));
}

TEST_F(Sessions, BadEngineOutputKillsTheEngineAndIsInvalidCliEvent) {
  struct Case {
    const char* mode;
    const char* line_bytes;
    std::string message;
  } cases[] = {
      {"bad_partial", "", "CLI emitted an invalid protocol-v1 event"},
      {"blank_line", "", "CLI emitted malformed JSONL"},
      {"long_line", "65536", "CLI JSONL event exceeded 64 KiB"},
  };
  for (const auto& c : cases) {
    texts.clear();
    mode(c.mode);
    engine->set_env("FAKE_STREAM_LINE_BYTES", c.line_bytes);
    start();
    ASSERT_TRUE(wait_until([&] { return session_count() == 0; })) << c.mode;
    EXPECT_EQ(types(), (std::vector<std::string>{"ready", "error"})) << c.mode;
    EXPECT_EQ(events().back(), error_of("invalid_cli_event", c.message)) << c.mode;
    EXPECT_TRUE(gate_free());
  }
}

TEST_F(Sessions, AFrameFailureEndsTheSessionWithItsCode) {
  start();
  ASSERT_TRUE(wait_event("ready"));
  feed_audio(1, 2);
  feed(frame(kId, 7, 2));
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  EXPECT_EQ(events().back(), error_of("frame_sequence_error", "expected audio frame 3, received 7"));
  EXPECT_TRUE(gate_free());
}

// The open descriptors of this process.
std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// An engine that reads nothing: its input pipe fills and the writer waits for room with frames
// still queued. A stop or a cancel returns at once, the session still ends by its rules, and
// nothing of it stays open (the writer holds the engine's input until it is released).
TEST_F(Sessions, AStopOrCancelWhileTheWriterIsBlockedOnAFullPipeEndsTheSession) {
  // A first session opens what the run time keeps open from then on (its reactor).
  start();
  ASSERT_TRUE(wait_event("ready"));
  cancel();
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  const std::size_t fds_before = open_fds();
  for (const bool cancelling : {false, true}) {
    drain();
    texts.clear();
    mode("no_read");
    start();
    ASSERT_TRUE(wait_event("ready"));
    feed_audio(1, 50);  // 160000 bytes: the pipe takes about 20 frames, the queue the rest
    settle();
    EXPECT_EQ(session_count(), 1u);
    const auto asked = std::chrono::steady_clock::now();
    if (cancelling) cancel();
    else stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    if (cancelling) {
      ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
      EXPECT_EQ(events().back(), (json{{"protocol", 1}, {"reason", "cancelled"}, {"type", "final"}}));
    } else {
      settle();
      advance(15s);
      ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
      EXPECT_EQ(events().back(), error_of("stop_timeout", "vesk.run did not finish within 15 seconds"));
    }
    EXPECT_EQ(types().size(), 2u);
    EXPECT_TRUE(gate_free());
    EXPECT_TRUE(test_support::eventually([&] { return open_fds() <= fds_before; }, 5s))
        << open_fds() << " > " << fds_before;
  }
}

}  // namespace
