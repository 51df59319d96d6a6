// The relay's "job" kind: image, music and video generation, its progress messages, and the
// delivery of the output (inline for images that ask for it, else a POST to the upload URL).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/job_frame.hpp"
#include "agent/session.hpp"
#include "zivodov/generation.hpp"

namespace agent {

// The work of one "job" inside the job frame: the engine's run in a work folder of its own, its
// progress messages and the delivery of the output; the folder goes once the result is queued.
runtime::Task<JobOutcome> run_generation_job(const ConnectionContext& ctx, const protocol::ServerMessage::Job& job);

// The reply of the upload POST; absent keys read as the empty text.
struct UploadResponse {
  std::string image_url;
  std::string media_url;
};
runtime::Result<UploadResponse> read_upload_response(std::string_view body);

// Posts the file (streamed from disk) with its content type; the URL the reply names.
runtime::Task<runtime::Result<std::string>> upload_output(std::string upload_url, std::string content_type,
                                                          std::filesystem::path file,
                                                          runtime::http::ClientOptions options = {});

struct SuccessInputs {
  std::string job_id;
  std::string owner_user_id;
  std::string upload_url;
  std::optional<std::string> lease_id;
  bool direct_image = false;
  std::optional<std::int64_t> seed;
  std::chrono::steady_clock::time_point start;
};

// The "result" of a finished generation: a success, or a delivery failure ("post-generation: ...").
runtime::Task<protocol::AgentMessage::Result> build_success(SuccessInputs inputs, zivodov::GenerationOutput output,
                                                            runtime::http::ClientOptions options = {});

}  // namespace agent
