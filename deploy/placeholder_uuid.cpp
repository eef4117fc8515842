#include "deploy/placeholder_uuid.h"

#include <array>
#include <cstdint>
#include <utility>

namespace deploy {

namespace {

// Firmware defaults that many boards ship unchanged. Each is also reported
// with its first three groups byte-swapped, which firmware that stores them
// in the other byte order gives; the comparison covers both.
constexpr std::string_view kPlaceholders[] = {
    // The AMI BIOS default.
    "03000200-0400-0500-0006-000700080009",
    // The byte sequences 00..0f and 01..10.
    "00010203-0405-0607-0809-0a0b0c0d0e0f",
    "01020304-0506-0708-090a-0b0c0d0e0f10",
    // A firmware default that other machine-identity tools reject too.
    "10000000-0000-8000-0040-000000000000",
    // The default of ARM server firmware for boards without a UUID of their own.
    "8a95d198-7f46-11e5-bf8b-08002704d48e",
};

using Bytes = std::array<uint8_t, 16>;

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of text in the form 8-4-4-4-12 (hex digits of any case);
// false when it has another form.
bool parseUuid(std::string_view text, Bytes* bytes) noexcept {
  if (text.size() != 36) return false;
  size_t at = 0;
  for (uint8_t& byte : *bytes) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

// The UUID with its first three groups (4, 2 and 2 bytes) byte-swapped.
Bytes swapFirstGroups(Bytes b) noexcept {
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

}  // namespace

bool IsPlaceholderUuid(std::string_view id) noexcept {
  Bytes bytes{};
  if (!parseUuid(id, &bytes)) return false;
  bool repeated = true;
  for (const uint8_t b : bytes) repeated = repeated && b == bytes[0];
  if (repeated) return true;
  const Bytes swapped = swapFirstGroups(bytes);
  for (const std::string_view placeholder : kPlaceholders) {
    Bytes known{};
    if (parseUuid(placeholder, &known) && (known == bytes || known == swapped)) return true;
  }
  return false;
}

}  // namespace deploy
