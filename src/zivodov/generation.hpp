// Image, music and video generation on the engine: the command lines, the input and reference
// images they name, the streamed image run with its progress, and the check for the output file.
#pragma once

#include "protocol/payloads.hpp"
#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"
#include "runtime/process.hpp"
#include "zivodov/engine.hpp"
#include "zivodov/progress.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivodov {

struct GenerationOutput {
  std::filesystem::path path;
  std::string_view content_type;  // "image/png", "audio/wav" or "video/mp4"
  std::string_view output_kind;   // "image", "music" or "video"
};

// The job id names the job's files; it must stay one file name. The error when it cannot.
std::optional<std::string> job_id_problem(std::string_view job_id);

// Numbers on the command line: the shortest text that reads back as the same value, never with an
// exponent ("10", "2.5", "0.75"; "NaN", "inf", "-inf").
std::string engine_number(double value);
std::string engine_number(float value);

// The input files an image or video command names.
struct ImageInputs {
  std::optional<std::filesystem::path> input;
  std::vector<std::filesystem::path> references;  // image jobs only
};

// The argument lists (without the program). Music and video refuse a prompt beginning with "-":
// it stands where the engine reads options.
std::vector<std::string> image_arguments(const protocol::JobRequest& request, const std::filesystem::path& output,
                                         bool progress_json, const ImageInputs& inputs);
runtime::Result<std::vector<std::string>> music_arguments(const protocol::JobRequest& request,
                                                          const std::filesystem::path& output);
runtime::Result<std::vector<std::string>> video_arguments(const protocol::JobRequest& request,
                                                          const std::filesystem::path& output,
                                                          const std::optional<std::filesystem::path>& input);

// Runs one job to its output file inside `work_folder`. The progress sender is dropped when the
// call returns; only image runs send updates. Downloads use `downloads` (tests pass their CA). An
// image job first asks "image generate --help" (within `Engine::help_probe_time_limit`) whether
// the engine prints JSON progress.
runtime::Task<runtime::Result<GenerationOutput>> generate_job_output(const Engine& engine,
                                                                     std::filesystem::path work_folder,
                                                                     std::string job_id, protocol::JobRequest request,
                                                                     std::optional<ProgressSender> progress,
                                                                     runtime::http::ClientOptions downloads = {});

// Runs the command with standard error scanned for progress and its last 16384 bytes kept for the
// failure text. Standard output is drained and dropped. After a pipe or read failure the child's
// group is killed and awaited; if the caller is torn down mid-run the group is killed too.
runtime::Task<runtime::Result<void>> run_streaming_with_progress(runtime::process::Spec spec,
                                                                 std::optional<ProgressSender> progress);

// Stores the body of one GET of `url` in `path` (replacing it). A status outside 2xx fails with
// "download {url} failed: {status}".
runtime::Task<runtime::Result<void>> download_to(std::string url, std::filesystem::path path,
                                                 runtime::http::ClientOptions options = {});

}  // namespace zivodov
