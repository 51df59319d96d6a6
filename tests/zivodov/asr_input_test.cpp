/*
 * Checks how the first bytes of a payload, together with its total size, lead to an audio
 * container or to a refusal text. One table drives the test: the variant in a row says which of
 * the two is wanted, and the loop compares the container or the exact message. The prefix may be
 * much shorter than the total, so a row can describe a large payload without building it.
 */
#include "zivodov/asr_input.hpp"

#include <gtest/gtest.h>

namespace {

using zivodov::AsrAudioContainer;

// Builds a 16-byte prefix with the size stored low byte first: 492 becomes EC 01 00 00. The size
// does not count the first eight bytes, so 492 + 8 just fits a total of 500, while 1000 + 8 does
// not.
std::string riff(std::uint32_t size_field) {
  std::string p = "RIFF";
  for (int i = 0; i < 4; ++i) p += static_cast<char>((size_field >> (8 * i)) & 0xFF);
  return p + "WAVEfmt ";
}

// The M4A and AIFF rows give an explicit length because a plain literal would end at its first
// zero byte.
TEST(SniffAsrAudioContainer, Table) {
  const std::string text_data = "unsupported_audio_container: downloaded payload was text data";
  const std::string unknown = "unsupported_audio_container: downloaded payload has an unknown container";
  struct Case {
    std::string prefix;
    std::uint64_t total;
    std::variant<AsrAudioContainer, std::string> want;
  } cases[] = {
      {"\n<html><body>", 600, text_data},
      {"  \t{\"error\":1}", 20, text_data},
      {"[1,2]", 5, text_data},
      {std::string(16, ' '), 16, unknown},  // only blanks in the prefix: no text verdict
      {"\x1A\x45\xDF\xA3rest", 100, "unsupported_audio_container: WebM is not supported in protocol v1"},
      {riff(1000), 500, "unsupported_audio_container: truncated RIFF/WAVE payload"},
      {riff(492), 500, AsrAudioContainer::Wav},
      {riff(0xFFFFFFFF), 0xFFFFFFFFull + 8, AsrAudioContainer::Wav},  // no 32-bit overflow
      {"fLaC\0\0\0\x22", 100, AsrAudioContainer::Flac},
      {"OggS", 100, AsrAudioContainer::Ogg},
      {"ID3", 3, AsrAudioContainer::Mp3},
      {"fLa", 3, unknown},
      {"\xFF\xFB\x90", 100, AsrAudioContainer::Mp3},
      {"\xFF\x10", 100, unknown},
      {"\xFF", 1, unknown},
      {std::string("\0\0\0\x20", 4) + "ftypisom", 100, AsrAudioContainer::M4a},
      {"caff", 100, AsrAudioContainer::Caf},
      {std::string("FORM\0\0\0\0AIFC", 12), 100, AsrAudioContainer::Aiff},
      {std::string("FORM\0\0\0\0AIFF", 12), 100, AsrAudioContainer::Aiff},
      {"", 0, unknown},
  };
  for (const auto& c : cases) {
    auto got = zivodov::sniff_asr_audio_container(c.prefix, c.total);
    if (std::holds_alternative<AsrAudioContainer>(c.want)) {
      ASSERT_TRUE(got) << c.prefix << ": " << got.error().message();
      EXPECT_EQ(*got, std::get<AsrAudioContainer>(c.want)) << c.prefix;
    } else {
      ASSERT_FALSE(got) << c.prefix;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << c.prefix;
    }
  }
}

}  // namespace
