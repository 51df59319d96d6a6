// The relay's "job" kind: image, music and video generation, its progress messages, and the
// delivery of the output (inline for images that ask for it, else a POST to the upload URL).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/session.hpp"
#include "zivodov/generation.hpp"

namespace agent {

// The reply of the upload POST; absent keys read as the empty text.
struct UploadResponse {
  std::string image_url;
  std::string media_url;
};
runtime::Result<UploadResponse> read_upload_response(std::string_view body);

// Runs one job's engine work in `work_folder` (the job's own folder, removed by the caller).
runtime::Task<runtime::Result<zivodov::GenerationOutput>> run_job(const zivodov::Engine& engine, std::string job_id,
                                                                  protocol::JobRequest request,
                                                                  zivodov::ProgressSender progress,
                                                                  std::filesystem::path work_folder,
                                                                  runtime::http::ClientOptions downloads = {});

// Queues one "progress" message per update until the channel closes, or the queue does.
runtime::Task<void> forward_job_progress(std::string job_id, std::optional<std::string> lease_id,
                                         zivodov::ProgressReceiver updates, OutboundSender outbound);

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
