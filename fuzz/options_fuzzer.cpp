// Fuzzes the option parser with random argument vectors (the input split at
// NUL bytes). It must never crash, and its outcome is always exactly one of:
// the value of -dir taken from an argument, the help request, or one of the
// three parser messages about an argument it was given, shown with its
// control characters escaped, so that every message and the usage text stay
// on their lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "deploy/normalize.h"

namespace {

[[noreturn]] void violated() { std::abort(); }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when some argument is, or ends in "=" followed by, value.
bool cameFromAnArgument(const std::vector<std::string>& args, const std::string& value) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a == value ||
           (a.size() > value.size() &&
            a.compare(a.size() - value.size(), value.size(), value) == 0 &&
            a[a.size() - value.size() - 1] == '=');
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() || args.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  std::transform(args.begin(), args.end(), std::back_inserter(argv),
                 [](const std::string& a) { return a.c_str(); });

  const cli::ParseResult r = cli::ParseOptions(static_cast<int>(argv.size()), argv.data());
  switch (r.kind) {
    case cli::ParseResult::Kind::kOk:
      if (!r.error.empty()) violated();
      if (!r.dir.empty() && !cameFromAnArgument(args, r.dir)) violated();
      break;
    case cli::ParseResult::Kind::kHelp:
      if (!r.error.empty()) violated();
      break;
    case cli::ParseResult::Kind::kError: {
      constexpr std::string_view kUndefined = "flag provided but not defined: -";
      constexpr std::string_view kBadSyntax = "bad flag syntax: ";
      if (r.error == "flag needs an argument: -dir") {
        if (args.empty() || (args.back() != "-dir" && args.back() != "--dir")) violated();
      } else if (startsWith(r.error, kUndefined)) {
        const std::string name = r.error.substr(kUndefined.size());
        if (name.empty() || name == "dir" || name == "h" || name == "help" ||
            name.find('=') != std::string::npos || name[0] == '-') {
          violated();
        }
      } else if (startsWith(r.error, kBadSyntax)) {
        const std::string arg = r.error.substr(kBadSyntax.size());
        bool given = false;
        for (const std::string& a : args) {
          std::string shown;
          deploy::AppendEscaped(&shown, a);
          given = given || shown == arg;
        }
        if (!given || arg.size() < 2 || arg[0] != '-') violated();
      } else {
        violated();
      }
      if (r.error.find('\n') != std::string::npos || r.error.find('\r') != std::string::npos) violated();
      break;
    }
    default:
      violated();
  }
  // Usage text is three lines whatever the program name is.
  const std::string usage = cli::UsageText(args[0]);
  if (!startsWith(usage, "Usage of ") || std::count(usage.begin(), usage.end(), '\n') != 3) violated();
  return 0;
}
