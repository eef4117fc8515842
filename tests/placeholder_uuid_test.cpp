#include "deploy/placeholder_uuid.h"

#include <gtest/gtest.h>

namespace {

TEST(PlaceholderUuidTest, Table) {
  const struct {
    const char* id;
    bool placeholder;
  } cases[] = {
      // One byte repeated, whichever byte, in any case.
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
      {"01010101-0101-0101-0101-010101010101", true},
      {"FEFEFEFE-FEFE-FEFE-FEFE-FEFEFEFEFEFE", true},
      {"a5a5a5a5-a5a5-a5a5-a5a5-a5a5a5a5a5a5", true},
      // Known defaults, as stored and with the first three groups swapped.
      {"03000200-0400-0500-0006-000700080009", true},
      {"00020003-0004-0005-0006-000700080009", true},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
      {"03020100-0504-0706-0809-0A0B0C0D0E0F", true},
      {"01020304-0506-0708-090a-0b0c0d0e0f10", true},
      {"04030201-0605-0807-090a-0b0c0d0e0f10", true},
      {"10000000-0000-8000-0040-000000000000", true},
      {"00000010-0000-0080-0040-000000000000", true},
      {"8a95d198-7f46-11e5-bf8b-08002704d48e", true},
      {"98D1958A-467F-E511-BF8B-08002704D48E", true},
      // Real vendor UUIDs, and values one digit away from a placeholder.
      {"4c4c4544-0039-4410-8056-b4c04f4e3832", false},
      {"4C4C4544-0042-3510-8048-B7C04F463232", false},
      {"00000000-0000-0000-0000-000000000001", false},
      {"01010101-0101-0101-0101-010101010110", false},
      {"03000200-0400-0500-0006-00070008000a", false},
      {"8a95d198-7f46-11e5-bf8b-08002704d48f", false},
      {"10000000-0000-8000-0040-000000000001", false},
      // Swapping only the last two groups is no byte order firmware uses.
      {"03000200-0400-0500-0600-000700080009", false},
      // Not in the 8-4-4-4-12 form: no placeholder, whatever the digits.
      {"00000000000000000000000000000000", false},
      {"0000000-00000-0000-0000-000000000000", false},
      {"00000000-0000-0000-0000-00000000000g", false},
      {"00000000-0000-0000-0000-0000000000000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deploy::IsPlaceholderUuid(c.id), c.placeholder) << c.id;
  }
}

}  // namespace
