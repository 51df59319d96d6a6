// The relay agent: one relay connection after the other while the node runs.
//
//   co_await agent::run_agent(app, config, stop_receiver, gate);   // ends on stop or refusal
//
// Each connection: a fresh token, the WebSocket with "Authorization: Bearer ...", the "auth"
// hello with the inventory and availability, the writer (the socket's only writer, draining one
// outbound queue), the ping task, the work-gate watcher and the read loop. Live-transcription
// control messages and binary frames are handled inside the read loop; every other text frame in a
// task of its own. After a connection ends the agent waits 3 s (on the application's clock) and
// connects again; an "auth_required: <reason>" failure ends it.
#pragma once

#include <string>
#include <string_view>

#include "agent/node_config.hpp"
#include "agent/live_control.hpp"
#include "agent/session.hpp"
#include "protocol/server_message.hpp"
#include "runtime/cancel.hpp"

namespace agent {

// The node's stop signal (true, or its sender gone, means stop).
using runtime::StopReceiver;

// The device id the relay is told: `device_id` unchanged when it is not blank, else
// "node-" followed by the host name ("unknown" when it cannot be read).
std::string effective_device_id(const NodeConfig& config);

// Runs until the stop signal is true (or gone) or the session is refused. Never fails.
runtime::Task<void> run_agent(AgentServices app, NodeConfig config, StopReceiver stop, work_gate::DeviceWorkGate gate);

// One connection attempt from the token to the end of the teardown. Success: the connection ended
// without a read error (stop, close frame, end of stream).
runtime::Task<runtime::Result<void>> connect_and_serve(const AgentServices& app, const NodeConfig& config,
                                                       const work_gate::DeviceWorkGate& gate,
                                                       const std::string& device_id, StopReceiver& stop);

// The writer of one connection: sends queued frames in order until the queue is closed and empty
// or a send fails. When more than `max_queued_bytes` wait to be written, the connection is closed
// (a relay that does not read must not fill the node's memory).
runtime::Task<void> write_outbound(runtime::websocket::Writer writer, OutboundReceiver queue,
                                   std::size_t max_queued_bytes = std::size_t{64} << 20);

// The task of one decoded text frame that is not live-transcription control; a failure is logged.
runtime::Task<void> handle_message_task(ConnectionContext ctx, protocol::ServerMessage message);

// Whether `text` is a JSON object whose "type" is "asr_stream_start", "asr_stream_stop" or
// "asr_stream_cancel".
bool is_live_asr_control(std::string_view text);
// (The read loop decodes each text frame once and branches on the decoded message's kind with
// the overload in agent/live_control.hpp.)

// The reason of an "auth_required:" failure that ends the agent: the rest of the text, trimmed,
// when it is not empty. Any other text (a bare "auth_required:" included) is an ordinary failure.
std::optional<std::string> refusal_reason(std::string_view error_text);
// The same for an error of kind auth_required; none for every other kind.
std::optional<std::string> refusal_reason(const runtime::Error& error);

// The text of the refusal when the relay answers the upgrade with 401.
std::string session_rejected_text(const AgentServices& app);

}  // namespace agent
