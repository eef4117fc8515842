// Fuzzes the ID normaliser with random bytes against an independent model:
// the output must be the input with ';' turned into '-', cut to the span
// between its first and last character that is not Unicode white space,
// decoding UTF-8 the usual way (an invalid byte is a character of its own).
// A byte-order mark at the very start goes first. Also checks the
// control-character test against a model built on the same decoding: C0
// controls and DEL, C1 controls (decoded, or raw bytes outside valid UTF-8),
// Unicode's format characters (general category Cf) and the line and
// paragraph separators, and its default-ignorable code points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deploy/normalize.h"

namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFF;

bool isSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character at the start of s into *c; returns its length.
size_t decodeFirst(std::string_view s, uint32_t* c) {
  if (s.empty()) {
    *c = kInvalid;
    return 1;
  }
  const auto b0 = static_cast<unsigned char>(s.front());
  size_t len;
  uint32_t value;
  uint32_t min;
  if (b0 < 0x80) { *c = b0; return 1; }
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; value = b0 & 0x1FU; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; value = b0 & 0x0FU; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; value = b0 & 0x07U; min = 0x10000; }
  else { *c = kInvalid; return 1; }
  if (s.size() < len) { *c = kInvalid; return 1; }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) { *c = kInvalid; return 1; }
    value = (value << 6) | (b & 0x3FU);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *c = kInvalid;
    return 1;
  }
  *c = value;
  return len;
}

// Decodes the character that ends s into *c; returns its length.
size_t decodeLast(std::string_view s, uint32_t* c) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    uint32_t value;
    if (decodeFirst(s.substr(s.size() - len), &value) == len) {
      *c = value;
      return len;
    }
    break;
  }
  *c = kInvalid;
  return 1;
}

// Unicode's format characters (general category Cf, Unicode 15.1), its
// default-ignorable code points, and the line and paragraph separators, one
// list each, where the library merges them into ranges.
bool isFormat(uint32_t c) {
  switch (c) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x8E2: case 0x180E:
    case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      return (c >= 0x600 && c <= 0x605) || (c >= 0x890 && c <= 0x891) ||
             (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
             (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
             (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x13430 && c <= 0x1343F) ||
             (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
             (c >= 0xE0020 && c <= 0xE007F);
  }
}

bool isDefaultIgnorable(uint32_t c) {
  switch (c) {
    case 0xAD: case 0x34F: case 0x61C: case 0x3164: case 0xFEFF: case 0xFFA0:
      return true;
    default:
      return (c >= 0x115F && c <= 0x1160) || (c >= 0x17B4 && c <= 0x17B5) ||
             (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
             (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
             (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFFF0 && c <= 0xFFF8) ||
             (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
             (c >= 0xE0000 && c <= 0xE0FFF);
  }
}

bool isFormatOrSeparator(uint32_t c) {
  return isFormat(c) || isDefaultIgnorable(c) || c == 0x2028 || c == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string replaced(raw.substr(raw.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0));
  std::replace(replaced.begin(), replaced.end(), ';', '-');
  std::string_view want(replaced);
  uint32_t c;
  while (!want.empty()) {
    const size_t n = decodeFirst(want, &c);
    if (!isSpace(c)) break;
    want.remove_prefix(n);
  }
  while (!want.empty()) {
    const size_t n = decodeLast(want, &c);
    if (!isSpace(c)) break;
    want.remove_suffix(n);
  }

  const std::string got = deploy::NormalizeId(raw);
  if (got != want) std::abort();
  // Idempotent, but for a second mark that the first one hid.
  if (got.compare(0, 3, kByteOrderMark) != 0 && deploy::NormalizeId(got) != got) std::abort();

  bool control = false;
  for (size_t at = 0; at < raw.size() && !control;) {
    const size_t n = decodeFirst(raw.substr(at), &c);
    const uint32_t value = c != kInvalid ? c : static_cast<unsigned char>(raw[at]);
    control = value < 0x20 || (value >= 0x7f && value <= 0x9f) ||
              (c != kInvalid && isFormatOrSeparator(c));
    at += n;
  }
  if (deploy::HasControlCharacter(raw) != control) std::abort();
  return 0;
}
