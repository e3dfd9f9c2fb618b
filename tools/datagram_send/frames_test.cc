/*
 * Checks the accepted spellings of a hex frame, the refused ones, and how a frame file skips lines
 * and reports errors.
 */
#include "datagram_send/frames.h"

#include <gtest/gtest.h>

namespace brisklet::datagramsend {
namespace {

TEST(FramesTest, HexFramesAcceptCommonSpellings) {
  const std::vector<std::pair<std::string, Frame>> cases = {
      {"0103020064", {0x01, 0x03, 0x02, 0x00, 0x64}},
      {"01 03 02 00 64", {0x01, 0x03, 0x02, 0x00, 0x64}},
      {"0xFFfe", {0xff, 0xfe}},
      {"aa:bb-cc", {0xaa, 0xbb, 0xcc}},
  };
  for (const auto& [text, want] : cases) {
    auto f = ParseHexFrame(text);
    ASSERT_TRUE(f.ok()) << text << ": " << f.error().Text();
    EXPECT_EQ(*f, want) << text;
  }
}

TEST(FramesTest, BadFramesAreRefused) {
  // In turn: no text, an odd digit count, letters outside hex, and only spaces.
  for (const char* text : {"", "abc", "01zz", "  "}) EXPECT_FALSE(ParseHexFrame(text).ok()) << text;
}

TEST(FramesTest, FrameFileSkipsCommentsAndNamesTheBadLine) {
  // Covers a blank line, an indented comment and CRLF endings, which must not end up in the frame.
  auto fs = ParseFrameFile("# temperature sensor\n0102\n\n  # spare\r\n0304\r\n");
  ASSERT_TRUE(fs.ok()) << fs.error().Text();
  EXPECT_EQ(*fs, (std::vector<Frame>{{1, 2}, {3, 4}}));

  auto bad = ParseFrameFile("0102\nxyz\n");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(bad.error().Text().rfind("line 2: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace brisklet::datagramsend
