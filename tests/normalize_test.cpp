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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deploy::NormalizeId(c.raw), c.want) << c.name;
  }
}

// The check works on eight bytes at a time; every byte value at every
// position of texts longer and shorter than a word, among neighbours on
// either side of the limits, must give what a plain byte test gives.
TEST(HasControlCharacterTest, EveryByteAtEveryPosition) {
  for (const char filler : {'a', ' ', '\x7e', '\x80', '\xff'}) {
    for (const size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17}}) {
      for (size_t pos = 0; pos < len; ++pos) {
        for (int b = 0; b < 256; ++b) {
          std::string text(len, filler);
          text[pos] = static_cast<char>(b);
          const bool want = b < 0x20 || b == 0x7f;
          ASSERT_EQ(deploy::HasControlCharacter(text), want)
              << "byte " << b << " at " << pos << " of " << len << ", filler "
              << static_cast<int>(static_cast<unsigned char>(filler));
        }
      }
    }
  }
  EXPECT_FALSE(deploy::HasControlCharacter(""));
  EXPECT_FALSE(deploy::HasControlCharacter("4c4c4544-0042-3510-8048-b7c04f463232"));
}

}  // namespace
