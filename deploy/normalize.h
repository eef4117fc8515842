// Turns the raw bytes of an ID file into the ID text it holds.
#ifndef DEPLOY_NORMALIZE_H_
#define DEPLOY_NORMALIZE_H_

#include <string>
#include <string_view>

namespace deploy {

// Replaces every ';' with '-', then strips leading and trailing Unicode white
// space (UTF-8; invalid bytes are kept as they are).
[[nodiscard]] std::string NormalizeId(std::string_view raw);

// NormalizeId on a string of the caller's, reusing its buffer.
void NormalizeIdInPlace(std::string* id);

// True for a control character, a byte below 0x20 or 0x7F, which an ID or
// error printed as one line must not hold.
[[nodiscard]] constexpr bool IsControlCharacter(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// True when text holds a control character.
[[nodiscard]] bool HasControlCharacter(std::string_view text) noexcept;

// Length of the UTF-8 white-space character that starts at s[0]; 0 if none.
[[nodiscard]] size_t LeadingSpaceLength(std::string_view s) noexcept;

// Length of the UTF-8 white-space character that ends s; 0 if none.
[[nodiscard]] size_t TrailingSpaceLength(std::string_view s) noexcept;

}  // namespace deploy

#endif  // DEPLOY_NORMALIZE_H_
