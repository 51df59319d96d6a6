// The dispatch of one relay message to the job flows and handlers of its kind.
#pragma once

#include "agent/session.hpp"

namespace agent {

// Does what the kind of one decoded relay message asks. Fails with the "auth_required: ..." text
// of a refused "auth_result", a duplicate job id, or a result that could not be encoded or queued
// ("channel closed"); the caller logs that, nothing goes to the relay.
runtime::Task<runtime::Result<void>> handle_server_message(const ConnectionContext& ctx,
                                                           protocol::ServerMessage message);

}  // namespace agent
