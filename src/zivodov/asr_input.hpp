// Fetching the audio of a file transcription and recognising its container.
#pragma once

#include "runtime/async.hpp"
#include "runtime/http.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zivodov {

enum class AsrAudioContainer { Wav, Flac, Ogg, Mp3, M4a, Caf, Aiff };

// "wav", "flac", "ogg", "mp3", "m4a", "caf", "aiff".
std::string_view extension(AsrAudioContainer container);

// The size limit of a downloaded input, inclusive.
inline constexpr std::uint64_t asr_download_limit = 268435456;  // 256 MiB

// Recognises the container from up to 16 leading bytes and the payload's total length.
std::expected<AsrAudioContainer, std::string> sniff_asr_audio_container(std::string_view prefix,
                                                                        std::uint64_t total_length);

// Downloads `url` into `folder` ("input.download", then renamed to "input." plus the container's
// extension) and returns the final path, or an error text for the relay. `client` is the HTTP
// client to use (tests pass one that trusts their CA).
runtime::Task<std::expected<std::filesystem::path, std::string>> download_asr_input(
    std::string url, std::filesystem::path folder, const runtime::http::Client& client);
runtime::Task<std::expected<std::filesystem::path, std::string>> download_asr_input(
    std::string url, std::filesystem::path folder);

}  // namespace zivodov
