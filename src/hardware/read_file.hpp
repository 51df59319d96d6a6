// Small file helpers shared by the host description and the telemetry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hardware {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s);

}  // namespace hardware
