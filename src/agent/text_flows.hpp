// The transcription step of the "asr_request" flow (the flows themselves are declared with the
// dispatch).
#pragma once

#include "protocol/engine_output.hpp"
#include "protocol/payloads.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "zivodov/engine.hpp"

#include <string>

namespace agent {

// Transcribes the audio of one request; the work folder is the engine bridge's own business.
runtime::Task<runtime::Result<protocol::AsrOutput>> run_asr(const zivodov::Engine& engine, std::string asr_id,
                                                            protocol::AsrRequest request,
                                                            runtime::http::ClientOptions downloads = {});

}  // namespace agent
