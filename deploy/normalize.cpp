#include "deploy/normalize.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

bool HasControlCharacter(std::string_view text) noexcept {
  // Eight bytes at a time: (w - 0x20 in each byte) & ~w sets the high bit of
  // some byte exactly when a byte of w is below 0x20 (a borrow only spreads
  // upwards from a byte that is below it); the same test for zero on w ^ 0x7f
  // finds 0x7f. Bytes of 0x80 and above never count. A text of eight bytes
  // or more ends with a word that overlaps the one before it, instead of a
  // loop over the last few bytes.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const size_t n = text.size();
  if (n < 8) return std::any_of(text.begin(), text.end(), IsControlCharacter);
  const auto hasControl = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t del = w ^ (kOnes * 0x7f);
    return ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs) != 0;
  };
  for (size_t at = 0; at + 8 < n; at += 8) {
    if (hasControl(text.data() + at)) return true;
  }
  return hasControl(text.data() + n - 8);
}

size_t LeadingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s[0])) return 1;
  // Only these lead bytes start a multi-byte white-space character.
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead != 0xC2 && (lead < 0xE1 || lead > 0xE3)) return 0;
  for (std::string_view space : kMultiByteSpaces) {
    if (s.size() >= space.size() && s.compare(0, space.size(), space) == 0) {
      return space.size();
    }
  }
  return 0;
}

size_t TrailingSpaceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  // Every multi-byte white-space character ends in a continuation byte.
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80 || last > 0xBF) return 0;
  // Every encoding starts with a lead byte, which is never a continuation
  // byte, so a matching suffix is always a whole character.
  for (std::string_view space : kMultiByteSpaces) {
    if (s.size() >= space.size() &&
        s.compare(s.size() - space.size(), space.size(), space) == 0) {
      return space.size();
    }
  }
  return 0;
}

void NormalizeIdInPlace(std::string* id) {
  std::string_view view(*id);
  size_t front = 0;
  while (size_t n = LeadingSpaceLength(view.substr(front))) front += n;
  size_t end = view.size();
  while (end > front) {
    size_t n = TrailingSpaceLength(view.substr(front, end - front));
    if (n == 0) break;
    end -= n;
  }
  // ';' is never part of a white-space encoding, so trimming first and
  // replacing afterwards gives the same text with less work.
  id->resize(end);
  if (front > 0) id->erase(0, front);
  if (id->find(';') != std::string::npos) std::replace(id->begin(), id->end(), ';', '-');
}

std::string NormalizeId(std::string_view raw) {
  std::string id(raw);
  NormalizeIdInPlace(&id);
  return id;
}

}  // namespace deploy
