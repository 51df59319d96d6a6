// Fuzzes the live transcription controls of one relay connection: a sequence of relay messages
// (separated by the byte 0xFF; one that starts with "ASR1" is a binary audio frame, any other a
// text message) handed to the session registry the way the read loop hands them, with one
// session registered and no engine. Checked against a model after every message: the frame
// checks, the sequence numbers, the queue's count and byte limits, the control value that stop,
// cancel and failures set, and the one error event that each "asr_stream_start" gets.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/live_control.hpp"
#include "asr_stream/live_sessions.hpp"
#include "protocol/server_message.hpp"
#include "runtime/async.hpp"
#include "runtime/json_read.hpp"
#include "runtime/utf8.hpp"

namespace {

using asr_stream::SessionControl;
using SM = protocol::ServerMessage;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

runtime::Runtime& rt() {
  static runtime::Runtime r(1);
  return r;
}

bool id_form(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                                                              : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

struct Model {
  std::uint32_t last = 0;
  std::uint64_t queued = 0;
  std::size_t frames = 0;
  SessionControl control;

  // The first failure stands; a later one leaves the value alone.
  void fail(std::string code, std::string message) {
    if (!std::holds_alternative<SessionControl::Fail>(control.value))
      control = {SessionControl::Fail{std::move(code), std::move(message)}};
  }

  void frame(std::string_view f) {
    if (f.size() <= 44 || !f.starts_with("ASR1") || f.size() % 2 != 0 || f.size() - 44 > 6400) return;
    const std::string_view id = f.substr(4, 36);
    if (!runtime::utf8::valid(id) || !id_form(id) || id != kId) return;
    const auto* b = reinterpret_cast<const unsigned char*>(f.data()) + 40;
    const std::uint32_t sequence = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
                                   b[3];
    const std::uint32_t expected = last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
    const std::size_t length = f.size() - 44;
    if (sequence != expected) {
      fail("frame_sequence_error", fmt::format("expected audio frame {}, received {}", expected, sequence));
    } else if (queued + length > asr_stream::kQueuedBytesLimit || frames == asr_stream::kAudioQueueFrames) {
      fail("backpressure_exceeded", "node audio queue exceeded five seconds");
    } else {
      queued += length;
      ++frames;
      last = sequence;
    }
  }
};

struct Connection {
  std::pair<runtime::UnboundedSender<runtime::websocket::Frame>, runtime::QueueReceiver<runtime::websocket::Frame>>
      outbound = runtime::unbounded_queue<runtime::websocket::Frame>();
  asr_stream::LiveAsrSessions live{work_gate::DeviceWorkGate(), outbound.first};
  std::pair<asr_stream::AudioSender, asr_stream::AudioReceiver> audio = asr_stream::audio_queue(50);
  runtime::WatchSender<SessionControl> control_tx{SessionControl{}};
  runtime::WatchReceiver<SessionControl> control_rx = control_tx.subscribe();
  asr_stream::SharedCounter queued = std::make_shared<std::atomic<std::uint64_t>>(0);

  Connection() {
    asr_stream::ActiveSession s{.audio = audio.first,
                                .control = control_tx,
                                .last_audio_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
                                .queued_bytes = queued};
    live.sessions()->sessions.emplace(std::string(kId), std::move(s));
  }

  void check(const Model& m) {
    const auto& session = live.sessions()->sessions.at(std::string(kId));
    if (session.last_sequence != m.last || queued->load() != m.queued || !(control_rx.borrow() == m.control))
      __builtin_trap();
    if (outbound.second.try_recv()) __builtin_trap();
  }
};

// The one error event a start gets: refused on its fields, else because a session runs.
void check_start_answer(Connection& c, const SM::AsrStreamStart& m) {
  auto frame = c.outbound.second.try_recv();
  if (!frame || frame->kind != runtime::websocket::FrameKind::text) __builtin_trap();
  auto sent = runtime::json::parse_value(frame->data);
  if (!sent || !sent->is_object()) __builtin_trap();
  const bool refused = m.protocol != 1 || m.sample_rate != 16000 || !id_form(m.session_id) ||
                       m.input_format != "pcm-s16le";
  const nlohmann::json event{{"code", refused ? "unsupported_stream" : "node_busy"},
                             {"message", refused ? "protocol v1 requires pcm-s16le at 16000 Hz"
                                                 : "node already has a live ASR session"},
                             {"protocol", 1},
                             {"type", "error"}};
  const nlohmann::json expected{{"type", "asr_stream_event"}, {"session_id", m.session_id}, {"event", event}};
  if (*sent != expected) __builtin_trap();
}

void handle_text(Connection& c, Model& model, std::string_view text) {
  auto message = protocol::decode_server_message(text);
  if (!message || !agent::is_live_asr_control(*message)) return;
  if (const auto* start = message->get_if<SM::AsrStreamStart>()) {
    rt().block_on(
        c.live.start(start->session_id, start->protocol, start->sample_rate, start->input_format, start->language));
    check_start_answer(c, *start);
  } else if (const auto* stop = message->get_if<SM::AsrStreamStop>()) {
    rt().block_on(c.live.stop(stop->session_id, SessionControl{SessionControl::Stop{}}));
    if (stop->session_id == kId) model.control = {SessionControl::Stop{}};
  } else if (const auto* cancel = message->get_if<SM::AsrStreamCancel>()) {
    rt().block_on(c.live.stop(cancel->session_id, SessionControl{SessionControl::Cancel{}}));
    if (cancel->session_id == kId) model.control = {SessionControl::Cancel{}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Connection c;
  Model model;
  bool view = false;
  for (;;) {
    const std::size_t end = rest.find('\xff');
    const std::string_view message = rest.substr(0, end);
    if (message.starts_with("ASR1")) {
      // The connection's reader hands frames over in either form: in place, or as its own buffer.
      view = !view;
      if (view) {
        c.live.accept_binary_view(message);
      } else {
        c.live.accept_binary(std::string(message));
      }
      model.frame(message);
    } else {
      handle_text(c, model, message);
    }
    c.check(model);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  rt().block_on(c.live.cancel_all());
  model.control = {SessionControl::Cancel{}};
  c.check(model);
  return 0;
}
