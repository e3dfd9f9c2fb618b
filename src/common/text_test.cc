#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brisklet::text {
namespace {

struct TrimCase {
  std::string name;
  std::string in;
  std::string out;
};

class TrimSpaceCases : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceCases, TrimsLikeThePlatform) {
  EXPECT_EQ(TrimSpace(GetParam().in), GetParam().out);
  EXPECT_EQ(IsBlank(GetParam().in), GetParam().out.empty());
}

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

TEST(TrimAsciiSpace, TakesOnlyTheAsciiBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  8080\n", "8080"},
      {"\u00a08080\u3000", "\u00a08080\u3000"},  // settings text: a no-break space stays and shows
      {" \u00a0 ", "\u00a0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

TEST(EqualFoldAscii, IgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"id", "ID", true},
      {"customID", "CustomId", true},
      {"id", "idx", false},             // lengths differ
      {"@", "`", false},                // the bytes just before 'A' and 'a' stay apart
      {"[", "{", false},                // and just after 'Z' and 'z'
      {"é", "É", false},      // é and É: only ASCII letters fold
      {"设备", "设备", true},
      {"aÿ", "Aÿ", true},         // other bytes compare as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Utf8, ValidatesDecodesAndRepairs) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"设备\u00a0\U0001F600", true, "设备\u00a0\U0001F600"},
      {"a\xff", false, "a\uFFFD"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},              // overlong '/'
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a\xe3\x80", false, "a\uFFFD\uFFFD"},            // cut off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.in;
    std::string out;
    AppendValidUtf8(out, c.in);
    EXPECT_EQ(out, c.repaired) << c.in;
  }
  uint32_t cp = 0;
  EXPECT_EQ(DecodeRune("\u3000", 0, cp), 3u);
  EXPECT_EQ(cp, 0x3000u);
  EXPECT_EQ(DecodeRune("\U0001F600", 0, cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(RuneLength("\x80", 0), 0u);
}

TEST(Utf8, ToUtf16ReplacesEachIllFormedSequenceOnce) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"a设\U0001F600", u"a设\U0001F600"},                  // a pair of surrogates for the emoji
      {"a\xe3\x80", u"a\uFFFD"},                          // cut off: one replacement
      {"\xe3\x80z", u"\uFFFDz"},                          // cut short by an ASCII byte
      {"\xed\xa0\x80", u"\uFFFD"},                        // a surrogate: one
      {"\xe0\x80\xaf", u"\uFFFD"},                        // overlong: one
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                       // C0 leads nothing: the byte, then the stray one
      {"\xf5\x80", u"\uFFFD\uFFFD"},                       // nor does F5
      {"\xf4\x90\x80\x80", u"\uFFFD"},                    // past U+10FFFF
      {"\xe3\x80\x80\x80", u"\u3000\uFFFD"},              // a stray continuation byte after a rune
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Utf8ToUtf16(in), want) << in;
}

TEST(Utf8, AppendUtf8EncodesEveryLength) {
  std::string out;
  for (uint32_t cp : {0x41u, 0xE9u, 0x3000u, 0x1F600u}) AppendUtf8(out, cp);
  EXPECT_EQ(out, "A\u00e9\u3000\U0001F600");
}

}  // namespace
}  // namespace brisklet::text
