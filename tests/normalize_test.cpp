#include "deploy/normalize.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string want;
};

TEST(NormalizeIdTest, Table) {
  const Case cases[] = {
      {"line end goes", "4c4c4544-0042-3510-8048-b7c04f463232\n",
       "4c4c4544-0042-3510-8048-b7c04f463232"},
      {"semicolons become hyphens", "4C4C4544;0042;3510;8048;B7C04F463232",
       "4C4C4544-0042-3510-8048-B7C04F463232"},
      {"ascii white space both ends", " \t\r\n\v\fid \f\v\r\n\t ", "id"},
      {"inner white space stays", "  a b\tc  ", "a b\tc"},
      {"empty", "", ""},
      {"blank", " \n\t ", ""},
      {"NEL and NBSP", "\xC2\x85\xC2\xA0id\xC2\xA0\xC2\x85", "id"},
      {"ogham space mark", "\xE1\x9A\x80id\xE1\x9A\x80", "id"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Aid\xE2\x80\x85\xE2\x80\x8A", "id"},
      {"line and paragraph separators", "\xE2\x80\xA8id\xE2\x80\xA9", "id"},
      {"narrow nbsp, math space, ideographic space",
       "\xE2\x80\xAF\xE2\x81\x9Fid\xE3\x80\x80", "id"},
      {"only multi-byte white space", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", ""},
      // U+200B (zero width space) is not white space.
      {"zero width space stays", "\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B"},
      // "à" is C3 A0; its A0 byte is no NBSP.
      {"a-grave keeps its A0 byte", "voil\xC3\xA0", "voil\xC3\xA0"},
      {"lone A0 and 85 bytes stay", "\xA0id\x85", "\xA0id\x85"},
      {"invalid UTF-8 stays", "\xFF\xFE id \xC2", "\xFF\xFE id \xC2"},
      {"truncated NBSP stays", "id\xC2", "id\xC2"},
      {"semicolon next to space", "; id ;", "- id -"},
      {"nul bytes are not space", std::string("\0id\0", 4), std::string("\0id\0", 4)},
      // A byte-order mark before the text is no part of it; elsewhere it is.
      {"byte-order mark alone is blank", "\xEF\xBB\xBF", ""},
      {"byte-order mark and a line end are blank", "\xEF\xBB\xBF\r\n", ""},
      {"byte-order mark before the ID goes", "\xEF\xBB\xBF id\n", "id"},
      {"byte-order mark after the ID stays", "id\xEF\xBB\xBF", "id\xEF\xBB\xBF"},
      {"only the first byte-order mark goes", "\xEF\xBB\xBF\xEF\xBB\xBFid",
       "\xEF\xBB\xBFid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deploy::NormalizeId(c.raw), c.want) << c.name;
  }
}

// Control characters: what could drive a terminal or reorder what it shows,
// found where UTF-8 is valid and where it is not.
TEST(ControlCharacterTest, Table) {
  const struct {
    const char* name;
    std::string text;
    size_t length;  // of the control character that starts text; 0 if none
  } cases[] = {
      {"NUL", std::string(1, '\0'), 1},
      {"line feed", "\nx", 1},
      {"escape", "\x1b[2J", 1},
      {"unit separator", "\x1f", 1},
      {"DEL", "\x7f", 1},
      {"space is none", " x", 0},
      {"tilde is none", "~", 0},
      {"C1 CSI in UTF-8", "\xc2\x9b" "2J", 2},
      {"first C1 in UTF-8", "\xc2\x80", 2},
      {"last C1 in UTF-8", "\xc2\x9f", 2},
      {"NEL in UTF-8", "\xc2\x85", 2},
      {"NBSP after the C1 range is none", "\xc2\xa0", 0},
      {"raw CSI byte", "\x9b" "31m", 1},
      {"raw 0x80", "\x80", 1},
      {"raw 0x9f", "\x9f", 1},
      {"raw 0xa0 is none", "\xa0", 0},
      {"lone lead byte 0xc2 is none", "\xc2", 0},
      {"0xc0 never starts UTF-8, none", "\xc0", 0},
      {"a-grave (c3 80) is a letter", "\xc3\x80", 0},
      // The bidirectional characters under test are unterminated on purpose.
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"left-to-right embedding U+202A", "\xe2\x80\xaa", 3},
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"right-to-left override U+202E", "\xe2\x80\xae", 3},
      {"narrow no-break space U+202F is none", "\xe2\x80\xaf", 0},
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"left-to-right isolate U+2066", "\xe2\x81\xa6", 3},
      {"pop directional isolate U+2069", "\xe2\x81\xa9", 3},
      {"U+2065, reserved as default-ignorable", "\xe2\x81\xa5", 3},
      // The rest of the bidirectional controls, and what shows nothing:
      // format characters, and the line and paragraph separators.
      {"arabic letter mark U+061C", "\xd8\x9c", 2},
      {"left-to-right mark U+200E", "\xe2\x80\x8e", 3},
      {"right-to-left mark U+200F", "\xe2\x80\x8f", 3},
      {"soft hyphen U+00AD", "\xc2\xad", 2},
      {"U+00AE after it is none", "\xc2\xae", 0},
      {"zero width space U+200B", "\xe2\x80\x8b", 3},
      {"zero width joiner U+200D", "\xe2\x80\x8d", 3},
      {"hair space U+200A before them is white space, none", "\xe2\x80\x8a", 0},
      {"word joiner U+2060", "\xe2\x81\xa0", 3},
      {"invisible plus U+2064", "\xe2\x81\xa4", 3},
      {"deprecated format U+206F", "\xe2\x81\xaf", 3},
      {"line separator U+2028", "\xe2\x80\xa8", 3},
      {"paragraph separator U+2029", "\xe2\x80\xa9", 3},
      {"byte-order mark U+FEFF", "\xef\xbb\xbf", 3},
      {"interlinear annotation U+FFF9", "\xef\xbf\xb9", 3},
      {"replacement character U+FFFD is none", "\xef\xbf\xbd", 0},
      {"musical symbol begin beam U+1D173", "\xf0\x9d\x85\xb3", 4},
      {"language tag U+E0001", "\xf3\xa0\x80\x81", 4},
      {"tag tilde U+E007E", "\xf3\xa0\x81\xbe", 4},
      // Default-ignorable code points show nothing either.
      {"variation selector U+FE0F", "\xef\xb8\x8f", 3},
      {"combining grapheme joiner U+034F", "\xcd\x8f", 2},
      {"hangul filler U+3164", "\xe3\x85\xa4", 3},
      {"hangul choseong filler U+115F", "\xe1\x85\x9f", 3},
      {"halfwidth hangul filler U+FFA0", "\xef\xbe\xa0", 3},
      {"variation selector U+E0100", "\xf3\xa0\x84\x80", 4},
      {"braille blank U+2800 is none", "\xe2\xa0\x80", 0},
      {"combining acute U+0301 is none", "\xcc\x81", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deploy::ControlCharacterLength(c.text), c.length) << c.name;
    EXPECT_EQ(deploy::HasControlCharacter("id" + c.text + "id"), c.length != 0) << c.name;
  }
  // A continuation byte in the C1 range that belongs to a valid sequence is
  // no control character: U+0100 is c4 80, U+2080 is e2 82 80.
  EXPECT_FALSE(deploy::HasControlCharacter("\xc4\x80\xe2\x82\x80"));
  // An overlong form of CSI is two raw bytes, the second a C1 control.
  EXPECT_TRUE(deploy::HasControlCharacter("\xc0\x9b"));
  EXPECT_FALSE(deploy::HasControlCharacter(""));
  EXPECT_FALSE(deploy::HasControlCharacter("4c4c4544-0042-3510-8048-b7c04f463232"));
}

}  // namespace
