// The progress lines of an image run: the two line formats, and the scanner over chunk splits.
#include "zivodov/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zivodov::ProgressPair;

// Checks how lines of engine output turn into pairs of done and total steps. A table feeds single
// lines to the line reader; the other tests give a scanner text in chunks, from which it assembles
// lines and queues an update when the pair differs from the last one. The scan helper drains that
// queue into a vector, so the result can be compared however the text was cut. The function here
// wraps an expected pair in an optional, so that it can stand beside nullopt in the table.
std::optional<ProgressPair> pair(std::uint32_t d, std::uint32_t t) { return ProgressPair{d, t}; }

// The text form is taken as it stands, with done capped at the total: 12/10 gives 10/10. The JSON
// form counts steps from zero, so one is added before the cap: step 0 of 30 gives 1/30, and both
// 29 and 30 give 30/30. Adding one to 4294967295 does not wrap to 0. A total of 0 is no progress
// in either form, and an absent or null event is treated like "progress".
TEST(ProgressLines, TextAndEventLinesGiveTheirPairOrNothing) {
  struct Case {
    std::string line;
    // nullopt means that the line is not progress, whether it is ordinary output or a malformed
    // progress line.
    std::optional<ProgressPair> want;
  };
  const std::vector<Case> cases{
      {"Generating (3/10)", pair(3, 10)},
      {"Generating (12/10)", pair(10, 10)},
      {"Generating (0/10)", pair(0, 10)},
      {"Generating (3/0)", std::nullopt},
      {"Generating ( 3 / 10 )", pair(3, 10)},
      {"Generating (+3/10)", pair(3, 10)},
      {"Generating (-3/10)", std::nullopt},
      {"Generating (3/10/12)", std::nullopt},
      {"Generating (3.5/10)", std::nullopt},
      {"Generating (4294967296/10)", std::nullopt},
      {"Generating (4294967295/4294967295)", pair(4294967295u, 4294967295u)},
      {"Generating (+/10)", std::nullopt},
      {"Generating (/10)", std::nullopt},
      {"Generating (3/10) done", std::nullopt},
      {"generating (3/10)", std::nullopt},
      {"  \t Generating (3/10) \xE2\x80\x83", pair(3, 10)},
      {"Generating (3 10)", std::nullopt},
      {"Generating ()", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":0,"total_steps":30})", pair(1, 30)},
      {R"({"event":"progress","stage":"denoising","step":29,"total_steps":30})", pair(30, 30)},
      {R"({"event":"progress","stage":"denoising","step":30,"total_steps":30})", pair(30, 30)},
      {R"({"stage":"denoising","step":0,"total_steps":30})", pair(1, 30)},
      {R"({"event":null,"stage":"denoising","step":4,"total_steps":30})", pair(5, 30)},
      {R"({"event":"log","stage":"denoising","step":0,"total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"decoding","step":0,"total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":0,"total_steps":0})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":null,"total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":-1,"total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":1.5,"total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":"1","total_steps":30})", std::nullopt},
      {R"({"event":"progress","stage":"denoising","step":4294967295,"total_steps":4294967295})",
       pair(4294967295u, 4294967295u)},
      {R"({"event":"progress","stage":"denoising","step":0,"total_steps":4294967296})", std::nullopt},
      {R"({"x":[1,{"y":2}],"stage":"denoising","step":1,"total_steps":3,"eta":null})", pair(2, 3)},
      {R"({"stage":"denoising","step":1,"step":2,"total_steps":3})", std::nullopt},
      {R"({"stage":"denoising","step":1,"total_steps":3} x)", std::nullopt},
      {R"(  {"stage":"denoising","step":1,"total_steps":3}  )", pair(2, 3)},
      {R"([{"stage":"denoising"}])", std::nullopt},
      {R"({"stage":"denoising","step":1,)", std::nullopt},
      {"", std::nullopt},
      {"loading weights", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zivodov::denoising_update_for_line(c.line), c.want) << c.line;
}

// Feeds `chunks` into one scanner and returns the updates it sent.
std::vector<ProgressPair> scan(const std::vector<std::string>& chunks) {
  auto [tx, rx] = runtime::unbounded_queue<zivodov::JobProgressUpdate>();
  // One scanner takes all the chunks, since the beginning of a cut line has to survive until the
  // rest arrives.
  zivodov::ProgressLineScanner scanner;
  for (const auto& c : chunks) scanner.push_chunk(c, &tx);
  std::vector<ProgressPair> out;
  while (auto u = rx.try_recv()) out.emplace_back(u->done, u->total);
  return out;
}

// Every way of cutting `stream` into two or three pieces gives the same updates.
void expect_over_every_split(const std::string& stream, const std::vector<ProgressPair>& want) {
  EXPECT_EQ(scan({stream}), want) << "whole";
  // The end is included, so empty first and last chunks are covered too.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    EXPECT_EQ(scan({stream.substr(0, i), stream.substr(i)}), want) << "split at " << i;
    // The second cut starts at the first, which gives an empty middle piece, and moves on by 7 to
    // keep the number of runs down.
    for (std::size_t j = i; j <= stream.size(); j += 7)
      ASSERT_EQ(scan({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), want) << i << "," << j;
  }
  std::vector<std::string> bytes;
  // The harshest cut: no chunk holds more than one byte, so CR and LF arrive separately as well.
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(scan(bytes), want) << "byte by byte";
}

TEST(ProgressScanner, LinesCutAnywhereGiveTheSameUpdates) {
  expect_over_every_split("loading\nGenerating (1/4)\nGenerating (2/4)\n", {{1, 4}, {2, 4}});
  // CR redraws, CR LF endings and JSON lines mixed.
  expect_over_every_split(
      "\rGenerating (1/3)\rGenerating (2/3)\r\n{\"stage\":\"denoising\",\"step\":2,\"total_steps\":3}\r\n",
      {{1, 3}, {2, 3}, {3, 3}});
}

TEST(ProgressScanner, RepeatsAreDroppedOnlyAgainstTheLastPair) {
  // The second 1/10 repeats the pair just sent and is dropped. The last one is sent again, because
  // by then the last pair is 2/10.
  EXPECT_EQ(scan({"Generating (1/10)\nGenerating (1/10)\rGenerating (2/10)\nGenerating (1/10)\n"}),
            (std::vector<ProgressPair>{{1, 10}, {2, 10}, {1, 10}}));
  // Equal pairs from the two formats count as one; a line that is no progress does not reset it.
  EXPECT_EQ(scan({"Generating (1/10)\nnoise\n{\"stage\":\"denoising\",\"step\":0,\"total_steps\":10}\n"}),
            (std::vector<ProgressPair>{{1, 10}}));
}

TEST(ProgressScanner, TheUnterminatedLastLineIsNeverRead) {
  EXPECT_EQ(scan({"Generating (1/4)\n", "Generating (2/4)"}), (std::vector<ProgressPair>{{1, 4}}));
  zivodov::ProgressLineScanner scanner;
  // Without a line end the text could still grow, say from (2/4) to a line with more behind it, so
  // it waits in the buffer. An empty chunk does not flush it.
  scanner.push_chunk("Generating (2/4)", nullptr);
  scanner.push_chunk("", nullptr);
  EXPECT_FALSE(scanner.last_update());
  EXPECT_EQ(scanner.buffer(), "Generating (2/4)");
}

TEST(ProgressScanner, WithoutASenderTheLastPairStillFollowsTheLines) {
  zivodov::ProgressLineScanner scanner;
  scanner.push_chunk("Generating (1/4)\n", nullptr);
  EXPECT_EQ(scanner.last_update(), pair(1, 4));
  // The repeat after it is dropped even once a sender is given.
  auto [tx, rx] = runtime::unbounded_queue<zivodov::JobProgressUpdate>();
  // The first line repeats the pair recorded while there was no sender, so 2/4 is the only update
  // queued.
  scanner.push_chunk("Generating (1/4)\nGenerating (2/4)\n", &tx);
  auto u = rx.try_recv();
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (zivodov::JobProgressUpdate{2, 4}));
  EXPECT_FALSE(rx.try_recv());
  // A closed channel is ignored.
  rx.close();
  // Sending into the closed queue has no effect on the scanner's own state, which still moves on
  // to 3/4.
  scanner.push_chunk("Generating (3/4)\n", &tx);
  EXPECT_EQ(scanner.last_update(), pair(3, 4));
}

TEST(ProgressScanner, InvalidUtf8AndOverlongLinesAreNoProgress) {
  // A bad byte spoils only the line it is in. The first line would otherwise read as 1/4, and the
  // third is read as usual.
  EXPECT_EQ(scan({"Generating (1/4)\xFF\nGenerating (\xC3/4)\nGenerating (2/4)\n"}),
            (std::vector<ProgressPair>{{2, 4}}));
  // A line far beyond the cap is dropped whole, and the buffer never holds more than the cap.
  zivodov::ProgressLineScanner scanner;
  const std::string junk(4096, 'x');
  // 64 x 4096 = 262144 bytes arrive without a line end, so the scanner must discard text to stay
  // within its cap.
  for (int i = 0; i < 64; ++i) scanner.push_chunk(junk, nullptr);
  EXPECT_LE(scanner.buffer().size(), zivodov::ProgressLineScanner::max_line_bytes);
  // The first "Generating (1/4)" has no line end before it, so it is the tail of the overlong line
  // and is dropped with it. Its newline ends the discarding, and the next line counts again.
  scanner.push_chunk("Generating (1/4)\nGenerating (2/4)\n", nullptr);
  EXPECT_EQ(scanner.last_update(), pair(2, 4));
}

}  // namespace
