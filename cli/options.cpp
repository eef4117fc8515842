#include "cli/options.h"

#include "deploy/normalize.h"

namespace cli {

namespace {

// The parser's message: text, then what came from the command line, with
// its control characters escaped so that the message stays one line that
// cannot drive a terminal.
ParseResult failure(std::string text, std::string_view from_argv) {
  ParseResult result;
  result.kind = ParseResult::Kind::kError;
  result.error = std::move(text);
  deploy::AppendEscaped(&result.error, from_argv);
  return result;
}

}  // namespace

ParseResult ParseOptions(int argc, const char* const* argv) {
  ParseResult result;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: ", arg);
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "dir") {
      if (name == "h" || name == "help") {
        result.kind = ParseResult::Kind::kHelp;
        return result;
      }
      return failure("flag provided but not defined: -", name);
    }
    if (!has_value) {
      if (i + 1 >= argc) return failure("flag needs an argument: -", name);
      value = argv[++i];
    }
    result.dir.assign(value);
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  deploy::AppendEscaped(&text, program);
  text.append(":\n  -dir string\n    \tvq dic\n");
  return text;
}

}  // namespace cli
