#include "deploy/normalize.h"

namespace deploy {

namespace {

// The multi-byte white-space characters of Unicode, encoded in UTF-8:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

constexpr bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

size_t LeadingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s[0])) return 1;
  for (std::string_view space : kMultiByteSpaces) {
    if (s.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

size_t TrailingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  // Every encoding starts with a lead byte, which is never a continuation
  // byte, so a matching suffix is always a whole character.
  for (std::string_view space : kMultiByteSpaces) {
    if (s.size() >= space.size() && s.substr(s.size() - space.size()) == space) {
      return space.size();
    }
  }
  return 0;
}

std::string NormalizeId(std::string_view raw) {
  while (size_t n = LeadingSpaceLength(raw)) raw.remove_prefix(n);
  while (size_t n = TrailingSpaceLength(raw)) raw.remove_suffix(n);
  // ';' is never part of a white-space encoding, so trimming first and
  // replacing afterwards gives the same text with less copying.
  std::string id(raw);
  for (char& c : id) {
    if (c == ';') c = '-';
  }
  return id;
}

}  // namespace deploy
