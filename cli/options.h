// The command line of deployid: its one option, -dir, and the usage text.
#ifndef CLI_OPTIONS_H_
#define CLI_OPTIONS_H_

#include <string>
#include <string_view>

namespace cli {

// What parsing the arguments came to.
struct ParseResult {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string dir;    // the value of -dir (kOk); empty when absent
  std::string error;  // the parser's message, without a line end (kError);
                      // control characters from argv shown escaped
};

// Parses the argc arguments that follow the program name. Options take one
// or two dashes; -dir takes its value after '=' or from the next argument;
// parsing stops at the first non-option or after "--".
[[nodiscard]] ParseResult ParseOptions(int argc, const char* const* argv);

// The usage text, naming the program as invoked (control characters shown
// escaped); every line ends with '\n'.
[[nodiscard]] std::string UsageText(std::string_view program);

}  // namespace cli

#endif  // CLI_OPTIONS_H_
