// Fuzzes the ID normaliser with random bytes against an independent model:
// the output must be the input with ';' turned into '-', cut to the span
// between its first and last character that is not Unicode white space,
// decoding UTF-8 the usual way (an invalid byte is a character of its own).
// Also checks the control-character test against a model built on the same
// decoding: C0 controls and DEL, C1 controls (decoded, or raw bytes outside
// valid UTF-8) and the bidirectional formatting characters.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string replaced(raw);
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
  if (deploy::NormalizeId(got) != got) std::abort();  // idempotent

  bool control = false;
  for (size_t at = 0; at < raw.size() && !control;) {
    const size_t n = decodeFirst(raw.substr(at), &c);
    const uint32_t value = c != kInvalid ? c : static_cast<unsigned char>(raw[at]);
    control = value < 0x20 || (value >= 0x7f && value <= 0x9f) ||
              (c != kInvalid && ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)));
    at += n;
  }
  if (deploy::HasControlCharacter(raw) != control) std::abort();
  return 0;
}
