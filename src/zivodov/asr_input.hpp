// Fetching the audio of a file transcription and recognising its container.
#pragma once

#include "runtime/async.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/http.hpp"

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zivodov {

enum class AsrAudioContainer { Wav, Flac, Ogg, Mp3, M4a, Caf, Aiff };

// "wav", "flac", "ogg", "mp3", "m4a", "caf", "aiff".
std::string_view extension(AsrAudioContainer container);

// The size limit of a downloaded input, inclusive.
inline constexpr std::uint64_t asr_download_limit = 268435456;  // 256 MiB

// Recognises the container from up to 16 leading bytes and the payload's total length.
runtime::Result<AsrAudioContainer> sniff_asr_audio_container(std::string_view prefix, std::uint64_t total_length);

// Downloads `url` into `folder` ("input.download", then renamed to "input." plus the container's
// extension) and returns the final path, or an error text for the relay. `client` is the HTTP
// client to use (tests pass one that trusts their CA).
// After the first 30 s a download must have averaged at least this many bytes per second (256 MiB
// then take at most about 4.5 hours): a server that drips bytes would otherwise hold the job for
// as long as it likes, each byte just inside the stall limit.
inline constexpr std::uint64_t asr_download_min_rate = 16384;
inline constexpr std::chrono::seconds asr_download_rate_grace{30};

runtime::Task<runtime::Result<std::filesystem::path>> download_asr_input(
    std::string url, std::filesystem::path folder, const runtime::http::Client& client,
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());
runtime::Task<runtime::Result<std::filesystem::path>> download_asr_input(std::string url, std::filesystem::path folder);

}  // namespace zivodov
