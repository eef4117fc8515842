#include "deploy/normalize.h"

#include <algorithm>
#include <iterator>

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

// Length of the valid UTF-8 sequence that starts s, with its code point in
// *c; 0 when s does not start with one (overlong forms, surrogates and values
// above U+10FFFF are not valid).
size_t decodeUtf8(std::string_view s, char32_t* c) noexcept {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t min;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    min = 0x80;
    *c = lead & 0x1fU;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    min = 0x800;
    *c = lead & 0x0fU;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    min = 0x10000;
    *c = lead & 0x07U;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    *c = (*c << 6) | (b & 0x3fU);
  }
  if (*c < min || *c > 0x10ffff || (*c >= 0xd800 && *c <= 0xdfff)) return 0;
  return len;
}

// The characters above ASCII that control or reorder what a terminal shows,
// or show nothing at all, as closed ranges: the C1 controls, Unicode's
// format characters (general category Cf, the bidirectional controls among
// them), its default-ignorable code points (fillers, variation selectors,
// tags, ...), and the line and paragraph separators.
struct CodePointRange {
  char32_t first;
  char32_t last;
  [[nodiscard]] constexpr bool holds(char32_t c) const noexcept { return c >= first && c <= last; }
};
constexpr CodePointRange kInvisibleControls[] = {
    {0x80, 0x9f},       {0xad, 0xad},       {0x34f, 0x34f},     {0x600, 0x605},
    {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},
    {0x8e2, 0x8e2},     {0x115f, 0x1160},   {0x17b4, 0x17b5},   {0x180b, 0x180f},
    {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
    {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};

bool isInvisibleControl(char32_t c) noexcept {
  return std::any_of(std::begin(kInvisibleControls), std::end(kInvisibleControls),
                     [c](const CodePointRange& range) { return range.holds(c); });
}

// The byte-order mark, U+FEFF, as some editors put it before the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

size_t CharacterLength(std::string_view text) noexcept {
  char32_t ignored;
  const size_t n = decodeUtf8(text, &ignored);
  return n != 0 ? n : 1;
}

size_t ControlCharacterLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x20 || first == 0x7f) return 1;
  if (first < 0x80) return 0;
  char32_t c;
  const size_t n = decodeUtf8(text, &c);
  if (n == 0) return first <= 0x9f ? 1 : 0;  // a raw byte, no UTF-8
  return isInvisibleControl(c) ? n : 0;
}

bool HasControlCharacter(std::string_view text) noexcept {
  while (!text.empty()) {
    if (ControlCharacterLength(text) != 0) return true;
    text.remove_prefix(CharacterLength(text));
  }
  return false;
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
  size_t front = view.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0 ? kByteOrderMark.size() : 0;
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

void AppendEscaped(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const size_t control = ControlCharacterLength(text);
    if (control == 0) {
      const size_t n = CharacterLength(text);
      out->append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    for (const char c : text.substr(0, control)) {
      switch (c) {
        case '\n': *out += "\\n"; break;
        case '\t': *out += "\\t"; break;
        case '\r': *out += "\\r"; break;
        default: {
          const auto b = static_cast<unsigned char>(c);
          *out += "\\x";
          *out += kHex[b >> 4];
          *out += kHex[b & 0x0f];
        }
      }
    }
    text.remove_prefix(control);
  }
}

}  // namespace deploy
