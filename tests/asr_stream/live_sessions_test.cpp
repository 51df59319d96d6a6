// The registry: start refusals, one session at a time, and frame reception (sequence, frame
// shape, the 50-frame queue and the byte budget) on sessions entered by hand.
#include "asr_stream/live_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asr_stream/live_fixture.hpp"

namespace {

using namespace live_test;
using asr_stream::SessionControl;

runtime::Task<work_gate::WorkPermit> take(work_gate::DeviceWorkGate gate) {
  co_return co_await gate.acquire("relay", "chat-1");
}

// A session entered into the map without an engine: the test plays the engine writer.
struct HandSession {
  asr_stream::AudioReceiver audio;
  runtime::WatchSender<SessionControl> control;
  asr_stream::SharedCounter queued_bytes;
  asr_stream::SharedCounter last_audio_ms;
};

struct Registry : LiveFixture {
  HandSession enter(const std::string& id = kId) {
    auto [tx, rx] = asr_stream::audio_queue(asr_stream::kAudioQueueFrames);
    runtime::WatchSender<SessionControl> control(SessionControl{SessionControl::Running{}});
    auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::lock_guard lock(live->sessions()->mu);
    live->sessions()->sessions.insert_or_assign(id, asr_stream::ActiveSession{tx, control, last, queued, 0});
    return HandSession{std::move(rx), control, queued, last};
  }
  void remove(const std::string& id = kId) {
    std::lock_guard lock(live->sessions()->mu);
    live->sessions()->sessions.erase(id);
  }
  std::uint32_t last_sequence(const std::string& id = kId) {
    std::lock_guard lock(live->sessions()->mu);
    return live->sessions()->sessions.at(id).last_sequence;
  }
};

TEST_F(Registry, StartsThatFailTheFourChecksAnswerUnsupportedAndTakeNoPermit) {
  struct Case {
    std::string id;
    std::uint32_t protocol, rate;
    std::string format;
  } cases[] = {
      {kId, 2, 16000, "pcm-s16le"},
      {kId, 1, 8000, "pcm-s16le"},
      {kId, 1, 16000, "PCM-S16LE"},
      {kId, 1, 16000, "pcm-s16le/16000/mono"},
      {"0123ABCD-4567-89ef-0123-456789abcdef", 1, 16000, "pcm-s16le"},
      {"s", 1, 16000, "pcm-s16le"},
  };
  for (const auto& c : cases) {
    texts.clear();
    start(c.id, c.protocol, c.rate, c.format);
    drain();
    ASSERT_EQ(texts.size(), 1u) << c.id << " " << c.protocol << " " << c.rate << " " << c.format;
    auto message = json::parse(texts[0]);
    EXPECT_EQ(message["session_id"], c.id);
    EXPECT_EQ(message["event"], error_of("unsupported_stream", "protocol v1 requires pcm-s16le at 16000 Hz"));
    EXPECT_TRUE(gate_free());
    EXPECT_EQ(session_count(), 0u);
  }
  EXPECT_TRUE(engine_args().empty());
  // Written compactly with the keys in name order.
  EXPECT_EQ(texts[0], R"({"type":"asr_stream_event","session_id":"s","event":{"code":"unsupported_stream",)"
                      R"("message":"protocol v1 requires pcm-s16le at 16000 Hz","protocol":1,"type":"error"}})");
}

TEST_F(Registry, TakenOrClosedGateAndAnOccupiedMapAnswerNodeBusy) {
  {
    auto job = rt.block_on(take(gate));
    start();
    EXPECT_EQ(events().back(), error_of("node_busy", "node inference slot is busy"));
  }
  gate.begin_drain();
  start();
  EXPECT_EQ(events().back(), error_of("node_busy", "node inference slot is busy"));
  gate.resume();

  // A session still in the map (its permit already given back) refuses a new one.
  auto hand = enter("ffffffff-4567-89ef-0123-456789abcdef");
  start();
  EXPECT_EQ(events().back(), error_of("node_busy", "node already has a live ASR session"));
  EXPECT_TRUE(gate_free());
  remove("ffffffff-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(events().size(), 3u);
  EXPECT_TRUE(engine_args().empty());
}

TEST_F(Registry, ASecondStartWhileASessionRunsFindsTheSlotTaken) {
  mode("no_read");
  start();
  ASSERT_TRUE(wait_event("ready"));
  EXPECT_TRUE(gate.current().busy);
  start("ffffffff-4567-89ef-0123-456789abcdef");
  drain();
  EXPECT_EQ(json::parse(texts.back())["session_id"], "ffffffff-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(events().back(), error_of("node_busy", "node inference slot is busy"));
  EXPECT_EQ(session_count(), 1u);

  cancel();
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  EXPECT_TRUE(gate_free());
  EXPECT_EQ(events().back(), (json{{"protocol", 1}, {"reason", "cancelled"}, {"type", "final"}}));
  EXPECT_EQ(engine_args().size(), 1u);
}

TEST_F(Registry, MissingEngineIsSubprocessFailedAndFreesTheGate) {
  engine->set_program((dir / "no-engine").string());
  start();
  EXPECT_EQ(events(),
            std::vector<json>{error_of("subprocess_failed", "could not start vesk.run: No such file or directory")});
  EXPECT_TRUE(gate_free());
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(Registry, TheEngineCommandLineCarriesAnUntrimmedLanguageOnlyWhenItIsNotBlank) {
  mode("no_read");
  const std::vector<std::string> base{"speech",    "transcribe",    "-",     "--stream", "--input-format",
                                      "pcm-s16le", "--sample-rate", "16000", "--jsonl",  "--quiet"};
  for (const auto& language : std::vector<std::optional<std::string>>{std::nullopt, "   ", " en "}) {
    texts.clear();
    start(kId, 1, 16000, "pcm-s16le", language);
    ASSERT_TRUE(wait_event("ready"));
    cancel();
    ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  }
  auto args = engine_args();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], json(base));
  EXPECT_EQ(args[1], json(base));
  auto with_language = base;
  with_language.insert(with_language.end(), {"--language", " en "});
  EXPECT_EQ(args[2], json(with_language));
}

TEST_F(Registry, FramesOfTheWrongShapeOrForUnknownSessionsAreDroppedSilently) {
  auto hand = enter();
  const std::string header = frame(kId, 1, 0);
  feed(header);                                               // 44 bytes
  feed(frame(kId, 1, 1));                                     // 45 bytes
  feed(frame(kId, 1, 6402));                                  // payload too long
  feed("asr1" + frame(kId, 1, 2).substr(4));                  // magic in lower case
  feed(frame("ffffffff-4567-89ef-0123-456789abcdef", 1, 2));  // valid, not registered
  EXPECT_EQ(hand.audio.size(), 0u);
  EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
  EXPECT_EQ(session_count(), 1u);

  clock->advance(5s);
  feed(frame(kId, 1, 6400, 'x'));
  feed(frame(kId, 2, 2, 'y'));  // 46 bytes: one sample
  EXPECT_EQ(hand.audio.size(), 2u);
  EXPECT_EQ(*hand.audio.try_recv(), std::string(6400, 'x'));
  EXPECT_EQ(*hand.audio.try_recv(), "yy");
  EXPECT_EQ(hand.queued_bytes->load(), 6402u);  // the writer subtracts what it takes
  EXPECT_EQ(hand.last_audio_ms->load(), asr_stream::now_ms(*clock));
  EXPECT_EQ(last_sequence(), 2u);
  EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
  EXPECT_TRUE(events().empty());
  remove();
}

// The reader's entry point borrows the message: the queued payload is a copy of its own, and a
// dropped frame is checked as the owning entry point checks it.
TEST_F(Registry, AFrameHandedAsAViewIsQueuedAsACopyOfItsPayload) {
  auto hand = enter();
  std::string message = frame(kId, 1, 6, 'p');
  message[44] = 'q';
  live->accept_binary_view(message);
  std::string wrong = frame(kId, 2, 1);  // 45 bytes
  live->accept_binary_view(wrong);
  std::fill(message.begin(), message.end(), '\0');  // the caller's buffer is read again
  feed(frame(kId, 2, 2, 'r'));
  ASSERT_EQ(hand.audio.size(), 2u);
  EXPECT_EQ(*hand.audio.try_recv(), "qppppp");
  EXPECT_EQ(*hand.audio.try_recv(), "rr");
  EXPECT_EQ(last_sequence(), 2u);
  EXPECT_EQ(hand.queued_bytes->load(), 8u);
  EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
  remove();
}

TEST_F(Registry, AFrameOutOfSequenceFailsTheSession) {
  struct Case {
    std::vector<std::uint32_t> sequences;
    std::string message;
    std::uint32_t last;
  } cases[] = {
      {{0}, "expected audio frame 1, received 0", 0},
      {{1, 2, 4}, "expected audio frame 3, received 4", 2},
      {{1, 1}, "expected audio frame 2, received 1", 1},
      {{1, 3, 5}, "expected audio frame 2, received 3", 1},  // the first failure stands
  };
  for (const auto& c : cases) {
    auto hand = enter();
    for (auto s : c.sequences) feed(frame(kId, s, 2));
    EXPECT_EQ(hand.control.current(), (SessionControl{SessionControl::Fail{"frame_sequence_error", c.message}}));
    EXPECT_EQ(last_sequence(), c.last);
    EXPECT_EQ(hand.queued_bytes->load(), 2u * c.last);
    // A frame that fits before the runner acts is still queued.
    feed(frame(kId, c.last + 1, 2));
    EXPECT_EQ(hand.audio.size(), c.last + 1u);
    remove();
  }
}

TEST_F(Registry, TheFiftyFirstFrameOrTheByteBudgetFailsTheSessionAndIsNotCounted) {
  {
    auto hand = enter();
    for (std::uint32_t s = 1; s <= 50; ++s) feed(frame(kId, s, 2));
    EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
    feed(frame(kId, 51, 2));
    EXPECT_EQ(hand.control.current(), (SessionControl{SessionControl::Fail{"backpressure_exceeded",
                                                                           "node audio queue exceeded five seconds"}}));
    EXPECT_EQ(hand.queued_bytes->load(), 100u);
    EXPECT_EQ(last_sequence(), 50u);
    remove();
  }
  {
    auto hand = enter();
    for (std::uint32_t s = 1; s <= 25; ++s) feed(frame(kId, s, 6400));
    EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
    feed(frame(kId, 26, 6400));  // 26 * 6400 > 163840
    EXPECT_EQ(hand.control.current(), (SessionControl{SessionControl::Fail{"backpressure_exceeded",
                                                                           "node audio queue exceeded five seconds"}}));
    EXPECT_EQ(hand.queued_bytes->load(), 160000u);
    EXPECT_EQ(hand.audio.size(), 25u);
    // The gap the dropped frame leaves is no second failure: the first one is reported.
    feed(frame(kId, 27, 2));
    EXPECT_EQ(hand.control.current(), (SessionControl{SessionControl::Fail{"backpressure_exceeded",
                                                                           "node audio queue exceeded five seconds"}}));
    EXPECT_EQ(hand.audio.size(), 25u);
    // Up to the budget exactly still fits.
    feed(frame(kId, 26, 163840 - 160000));
    EXPECT_EQ(hand.queued_bytes->load(), 163840u);
    remove();
  }
  {
    // After the writer has ended, frames are dropped and nothing changes.
    auto hand = enter();
    hand.audio.close();
    feed(frame(kId, 1, 2));
    EXPECT_EQ(hand.queued_bytes->load(), 0u);
    EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
    EXPECT_EQ(last_sequence(), 0u);
    remove();
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(Registry, StopAndCancelReachOnlyRegisteredSessions) {
  auto hand = enter();
  stop("ffffffff-4567-89ef-0123-456789abcdef");
  EXPECT_TRUE(hand.control.current().is<SessionControl::Running>());
  stop();
  EXPECT_TRUE(hand.control.current().is<SessionControl::Stop>());
  rt.block_on(live->cancel_all());
  EXPECT_TRUE(hand.control.current().is<SessionControl::Cancel>());
  EXPECT_EQ(session_count(), 1u);  // entries leave with their tasks
  remove();
  EXPECT_TRUE(events().empty());
}

}  // namespace
