// Chat, embedding and file transcription: the engine command lines, one engine run each, and the
// readers of what the engine prints. Every error's message goes to the relay unchanged.
#pragma once

#include "protocol/engine_output.hpp"
#include "protocol/payloads.hpp"
#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "zivodov/engine.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zivodov {

runtime::Result<std::vector<std::string>> build_chat_args(const protocol::ChatRequest& request);
std::vector<std::string> build_embed_args(const protocol::EmbedRequest& request);
std::vector<std::string> build_transcribe_args(const std::filesystem::path& input, const protocol::AsrRequest& request);

runtime::Result<std::vector<double>> parse_number_array(const nlohmann::json& array);
runtime::Result<protocol::EmbedOutput> parse_embed_output(const std::string& output,
                                                          const std::string& requested_model);
runtime::Result<protocol::AsrOutput> parse_transcript_output(const std::string& output,
                                                             const protocol::AsrRequest& request);

runtime::Task<runtime::Result<std::string>> chat_text(const Engine& engine, protocol::ChatRequest request);
runtime::Task<runtime::Result<protocol::EmbedOutput>> embed_texts(const Engine& engine, protocol::EmbedRequest request);
runtime::Task<runtime::Result<protocol::AsrOutput>> transcribe_speech(const Engine& engine, std::string job_id,
                                                                      protocol::AsrRequest request);
// The same with the HTTP client that fetches the audio (tests pass one that trusts their CA).
runtime::Task<runtime::Result<protocol::AsrOutput>> transcribe_speech(const Engine& engine, std::string job_id,
                                                                      protocol::AsrRequest request,
                                                                      const runtime::http::Client& client);

// The work folder of one transcription: <engine's work folder>/asr/<job id>-<hex nanoseconds>.
// `clock` gives the nanoseconds.
runtime::Result<std::filesystem::path> asr_work_folder(const Engine& engine, const std::string& job_id,
                                                       const runtime::Clock& clock = *runtime::system_clock());

}  // namespace zivodov
