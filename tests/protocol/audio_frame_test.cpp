/*
 * Checks how a binary audio message is split into a session id, a sequence number and a sample
 * payload, and which error text each malformed message gives. A frame has a 44-byte header: 4
 * bytes of magic, 36 of id and 4 of sequence, with the samples after it. One helper builds frames
 * with any of these parts replaced, another reduces the parse result to a string, and the tables
 * compare those strings exactly.
 */
#include "protocol/audio_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kId = "0123abcd-ef45-6789-abcd-ef0123456789";

// "ASR1", the id, the sequence bytes, then `payload` bytes 0x11, 0x22, 0x33, ...
std::string frame(std::size_t payload, std::string_view id = kId, std::string_view magic = "ASR1",
                  std::string_view sequence = std::string_view("\x00\x00\x00\x01", 4)) {
  std::string out;
  out += magic;
  out += id;
  out += sequence;
  // The bytes run from 0x11 to 0xff in steps of 0x11 and start over after 15, so neighbouring
  // bytes differ and none is zero.
  for (std::size_t i = 0; i < payload; ++i) out += static_cast<char>(0x11 * ((i % 15) + 1));
  return out;
}

// Turns success into the word "accepted", so that good and bad input can share one table.
std::string error_of(const std::string& message) {
  auto r = asr_stream::parse_audio_frame(message);
  return r ? std::string("accepted") : r.error().message();
}

TEST(AudioFrame, LengthTable) {
  struct Case {
    std::size_t total;
    const char* result;
  };
  // A bare 44-byte header is refused as a frame. Beyond it the payload must be even and at most
  // 6400 bytes: 6444 passes, 6445 is odd, and 6446 is even but too long.
  const std::vector<Case> cases = {
      {0, "invalid ASR1 frame"},
      {4, "invalid ASR1 frame"},
      {43, "invalid ASR1 frame"},
      {44, "invalid ASR1 frame"},
      {45, "invalid PCM16 payload"},
      {46, "accepted"},
      {47, "invalid PCM16 payload"},
      {6442, "accepted"},
      {6444, "accepted"},
      {6445, "invalid PCM16 payload"},
      {6446, "invalid PCM16 payload"},
      {8000, "invalid PCM16 payload"},
  };
  for (const auto& c : cases) {
    // Below 44 bytes the helper still builds a whole header, and the substr call cuts it to the
    // wanted length.
    const std::string full = frame(c.total > 44 ? c.total - 44 : 0);
    EXPECT_EQ(error_of(full.substr(0, c.total)), c.result) << c.total << " bytes";
  }
}

TEST(AudioFrame, MagicMustMatchExactly) {
  for (std::string_view magic : {"asr1", "ASR2", "ASR ", "XSR1", "ASr1"}) {
    EXPECT_EQ(error_of(frame(2, kId, magic)), "invalid ASR1 frame") << magic;
  }
}

TEST(AudioFrame, SessionIdTable) {
  struct Case {
    std::string id;
    const char* result;
  };
  // An index in a UTF-8 error counts from the start of the id, not of the message. A sequence cut
  // off by the end of the id is "incomplete", one broken by a wrong byte is "invalid". Some
  // literals are split so that the following digits are not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"00000000-0000-0000-0000-000000000000", "accepted"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "accepted"},
      {"0123ABCD-ef45-6789-abcd-ef0123456789", "invalid ASR session id"},  // uppercase
      {"{123abcd-ef45-6789-abcd-ef012345678}", "invalid ASR session id"},  // braces
      {"0123abcd0ef45-6789-abcd-ef0123456789", "invalid ASR session id"},  // no dash at 8
      {"0123abc-def45-6789-abcd-ef0123456789", "invalid ASR session id"},  // dash at 7
      {"0123abcd-ef45-6789-abcd-ef012345678g", "invalid ASR session id"},
      {"0123abcd-ef45-6789-abcd-ef01234567 9", "invalid ASR session id"},
      {"0123abcd-ef45-6789-abcd-ef012345678\xc3", "incomplete utf-8 byte sequence from index 35"},
      {"0123abcd-ef45-6789-abcd-ef01234567\xe2\x82", "incomplete utf-8 byte sequence from index 34"},
      {"\xff"
       "123abcd-ef45-6789-abcd-ef0123456789",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"0123abcd-\xe2\x82x5-6789-abcd-ef0123456789", "invalid utf-8 sequence of 2 bytes from index 9"},
      {"0123abcd-\xf0\x9f\x98x-6789-abcd-ef0123456789", "invalid utf-8 sequence of 3 bytes from index 9"},
      {"0123abcd-\xc3\xa9"
       "45-6789-abcd-ef0123456789",
       "invalid ASR session id"},  // valid UTF-8, bad shape
  };
  for (const auto& c : cases) {
    // A row of another length would shift the sequence and payload, and so test something else.
    ASSERT_EQ(c.id.size(), 36u) << c.id;
    EXPECT_EQ(error_of(frame(2, c.id)), c.result) << c.id;
  }
}

TEST(AudioFrame, ChecksRunInOrder) {
  // A bad id and an odd length: the id is reported.
  EXPECT_EQ(error_of(frame(3, "0123ABCD-ef45-6789-abcd-ef0123456789")), "invalid ASR session id");
  // Bad UTF-8 comes before the shape; a bad magic before everything.
  EXPECT_EQ(error_of(frame(3,
                           "\xff"
                           "123ABCD-ef45-6789-abcd-ef0123456789")),
            "invalid utf-8 sequence of 1 bytes from index 0");
  // All four parts are wrong at once, and only the magic is reported.
  EXPECT_EQ(error_of(frame(3,
                           "\xff"
                           "123ABCD-ef45-6789-abcd-ef0123456789",
                           "ASR0")),
            "invalid ASR1 frame");
}

TEST(AudioFrame, FieldsAndPayloadView) {
  struct Case {
    std::string sequence;
    std::uint32_t value;
  };
  // The explicit length of 4 keeps the zero bytes, which would otherwise end the string. The
  // number is big-endian: 00 00 01 00 is 256.
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x00\x01", 4), 1},          {std::string("\x00\x00\x01\x00", 4), 256},
      {std::string("\x01\x02\x03\x04", 4), 0x01020304}, {std::string("\xff\xff\xff\xff", 4), 4294967295u},
      {std::string("\x00\x00\x00\x00", 4), 0},
  };
  for (const auto& c : cases) {
    const std::string message = frame(2, kId, "ASR1", c.sequence);
    auto r = asr_stream::parse_audio_frame(message);
    // Stops here on an error, since the lines below read the parsed frame. Its payload points into
    // the message, which must outlive it.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->sequence, c.value);
    EXPECT_EQ(r->session_id, kId);
    ASSERT_EQ(r->payload.size(), 2u);
    // A view of the message's last two bytes, not a copy.
    EXPECT_EQ(static_cast<const void*>(r->payload.data()), static_cast<const void*>(message.data() + 44));
    EXPECT_EQ(r->payload[0], 0x11);
    EXPECT_EQ(r->payload[1], 0x22);
  }
}

// The standalone check takes input of any length, so empty and 37-character ids are tried as well.
TEST(AudioFrame, ValidSessionIdIsTheSameShape) {
  EXPECT_TRUE(asr_stream::valid_session_id(kId));
  EXPECT_FALSE(asr_stream::valid_session_id(""));
  EXPECT_FALSE(asr_stream::valid_session_id(std::string(kId) + "0"));
  EXPECT_FALSE(asr_stream::valid_session_id("0123abcd-ef45-6789-abcd-ef012345678A"));
}

}  // namespace
