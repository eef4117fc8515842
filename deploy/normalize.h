// Turns the raw bytes of an ID file into the ID text it holds, and tells the
// characters that must not reach a terminal or a log line.
#ifndef DEPLOY_NORMALIZE_H_
#define DEPLOY_NORMALIZE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace deploy {

// Drops a byte-order mark at the very start, replaces every ';' with '-',
// then strips leading and trailing Unicode white space (UTF-8; invalid bytes
// are kept as they are).
[[nodiscard]] std::string NormalizeId(std::string_view raw);

// NormalizeId on a string of the caller's, reusing its buffer.
void NormalizeIdInPlace(std::string* id);

// Length of the control character that starts text, 0 when it starts with
// none. Control characters are those that can drive a terminal, reorder what
// it shows, or show nothing: C0 controls (bytes below 0x20) and DEL; C1
// controls, as UTF-8 (U+0080..U+009F) or as raw bytes 0x80..0x9F outside a
// valid UTF-8 sequence; Unicode's format characters (general category Cf:
// the bidirectional controls, zero-width characters, U+00AD, U+FEFF, ...)
// and default-ignorable code points (Hangul fillers, variation selectors,
// tags, ...); and the line and paragraph separators U+2028 and U+2029. Text
// is taken as UTF-8 where it is valid.
[[nodiscard]] size_t ControlCharacterLength(std::string_view text) noexcept;

// Length of the character that starts text: of its valid UTF-8 sequence,
// else 1 (an invalid byte is a character of its own). text is not empty.
[[nodiscard]] size_t CharacterLength(std::string_view text) noexcept;

// True when text holds a control character (see ControlCharacterLength).
[[nodiscard]] bool HasControlCharacter(std::string_view text) noexcept;

// Appends text to *out with each control character escaped, so that it
// stays on one line and cannot drive a terminal: \n, \t and \r as such, each
// byte of any other as \xHH. Text without control characters is appended as
// it is.
void AppendEscaped(std::string* out, std::string_view text);

// Length of the UTF-8 white-space character that starts at s[0]; 0 if none.
[[nodiscard]] size_t LeadingSpaceLength(std::string_view s) noexcept;

// Length of the UTF-8 white-space character that ends s; 0 if none.
[[nodiscard]] size_t TrailingSpaceLength(std::string_view s) noexcept;

}  // namespace deploy

#endif  // DEPLOY_NORMALIZE_H_
