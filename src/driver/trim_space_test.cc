/*
 * Runs TrimSpace over a table of inputs, one named test per row, covering ASCII and Unicode white
 * space, inner spaces and malformed UTF-8.
 */
#include "driver/trim_space.h"

#include <gtest/gtest.h>

#include <string>

namespace driver {
namespace {

struct TrimCase {
  std::string name;
  std::string in;
  std::string out;
};

class TrimSpaceCases : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceCases, TrimsLikeThePlatform) { EXPECT_EQ(TrimSpace(GetParam().in), GetParam().out); }

// U+200B lies just past the accepted range 0x2000 to 0x200A, so it stays. The truncated row ends
// in the first two bytes of the ideographic space (E3 80 80), which do not decode and are kept
// too.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceCases,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlyAscii", " \t\r\n\v\f", ""},
                    TrimCase{"Inner", "  a b  ", "a b"}, TrimCase{"NoBreakSpace", "\u00a0a\u00a0", "a"},
                    TrimCase{"NextLine", "\u0085a\u0085", "a"}, TrimCase{"IdeographicSpace", "\u3000设备\u3000", "设备"},
                    TrimCase{"EnQuadToHairSpace", "\u2000\u200aa\u2009", "a"},
                    TrimCase{"LineAndParagraphSeparators", "\u2028a\u2029", "a"},
                    TrimCase{"ZeroWidthSpaceIsNotWhiteSpace", "\u200ba\u200b", "\u200ba\u200b"},
                    TrimCase{"ChineseTextUntouched", "设备", "设备"},
                    TrimCase{"InvalidBytesKept", " \xff\xfe ", "\xff\xfe"},
                    TrimCase{"TruncatedSequenceKept", "a\xe3\x80", "a\xe3\x80"},
                    TrimCase{"OnlyUnicodeSpaces", "\u3000\u00a0", ""}),
    [](const testing::TestParamInfo<TrimCase>& i) { return i.param.name; });

}  // namespace
}  // namespace driver
