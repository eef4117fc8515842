/*
 * Checks how an argument list turns into a parse result, and what the usage text looks like. One
 * table drives a single loop: each row's arguments go through the parser, the resulting kind is
 * compared first, and the kind the row expects then decides which string field is compared. The
 * usage text is tested separately, against complete literal strings.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = cli::ParseResult::Kind;

struct Case {
  std::vector<const char*> args;  // after the program name
  Kind kind;
  // Not compared for kHelp, so the empty string in those rows asserts nothing about the result.
  std::string value;  // the dir for kOk, the message for kError
};

TEST(ParseOptionsTest, Table) {
  // Messages about an undefined flag or a missing argument show the name with one dash and without
  // its value, so "--x=1" is reported as "-x". Syntax errors show the whole argument, so "--=x"
  // stays "--=x".
  const Case cases[] = {
      {{}, Kind::kOk, ""},
      {{"-dir", "/d"}, Kind::kOk, "/d"},
      {{"--dir", "/d"}, Kind::kOk, "/d"},
      {{"-dir=/d"}, Kind::kOk, "/d"},
      {{"--dir=/d"}, Kind::kOk, "/d"},
      {{"-dir=a=b=c"}, Kind::kOk, "a=b=c"},
      {{"-dir="}, Kind::kOk, ""},
      {{"-dir", ""}, Kind::kOk, ""},
      {{"-dir", "-x"}, Kind::kOk, "-x"},            // next argument taken even with a dash
      {{"-dir", "--"}, Kind::kOk, "--"},
      {{"-dir", " /d/ "}, Kind::kOk, " /d/ "},      // used as typed
      {{"-dir", "/a", "-dir", "/b"}, Kind::kOk, "/b"},  // last one counts
      {{"-dir", "/d", "extra", "-nope"}, Kind::kOk, "/d"},
      {{"extra", "-dir", "/d"}, Kind::kOk, ""},     // non-option stops parsing
      {{"-", "-dir", "/d"}, Kind::kOk, ""},         // a lone dash too
      {{"", "-dir", "/d"}, Kind::kOk, ""},          // an empty argument too
      {{"--", "-dir", "/d"}, Kind::kOk, ""},        // "--" ends options
      {{"-dir", "/d", "--", "-bogus"}, Kind::kOk, "/d"},
      {{"-h"}, Kind::kHelp, ""},
      {{"--h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-help=x"}, Kind::kHelp, ""},
      {{"-dir", "/d", "-h"}, Kind::kHelp, ""},
      {{"-H"}, Kind::kError, "flag provided but not defined: -H"},
      {{"-Dir", "/d"}, Kind::kError, "flag provided but not defined: -Dir"},
      {{"--x=1"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-help-me"}, Kind::kError, "flag provided but not defined: -help-me"},
      {{"-dir"}, Kind::kError, "flag needs an argument: -dir"},
      {{"--dir"}, Kind::kError, "flag needs an argument: -dir"},
      {{"---dir"}, Kind::kError, "bad flag syntax: ---dir"},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x"},
      {{"-dir", "/d", "-=", "/e"}, Kind::kError, "bad flag syntax: -="},
      {{"-h", "-bogus"}, Kind::kHelp, ""},          // help ends parsing
      {{"-bogus", "-h"}, Kind::kError, "flag provided but not defined: -bogus"},
      // What came from the command line is shown with its control
      // characters escaped, as paths in failure lines are.
      {{"-\x1b]0;X\a\x1b[2J"}, Kind::kError,
       R"(flag provided but not defined: -\x1b]0;X\x07\x1b[2J)"},
      {{"-a\nb=c"}, Kind::kError, R"(flag provided but not defined: -a\nb)"},
      // NOLINTNEXTLINE(misc-misleading-bidirectional): an override to escape
      {{"-x\xe2\x80\xae"}, Kind::kError, R"(flag provided but not defined: -x\xe2\x80\xae)"},
      {{"---\t"}, Kind::kError, "bad flag syntax: ---\\t"},
      {{"-caf\xc3\xa9"}, Kind::kError, "flag provided but not defined: -caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep empty and blank arguments visible in a failure: "-dir" followed by "" shows as
    // "[-dir][]".
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    // The array has no program name in front and no null pointer after the last argument, so the
    // parser must stop by the count alone. For the empty row the count is 0 and data() may be
    // null.
    cli::ParseResult r = cli::ParseOptions(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(r.kind, c.kind) << shown;
    if (c.kind == Kind::kOk) {
      EXPECT_EQ(r.dir, c.value) << shown;
    } else if (c.kind == Kind::kError) {
      EXPECT_EQ(r.error, c.value) << shown;
    }
  }
}

TEST(UsageTextTest, NamesTheProgramAsInvoked) {
  EXPECT_EQ(cli::UsageText("./bin/deployid"),
            "Usage of ./bin/deployid:\n  -dir string\n    \tvq dic\n");
  // The escape byte must come out as the four characters \x1b and the carriage return as the two
  // characters \r.
  EXPECT_EQ(cli::UsageText("dep\x1b[31mloy\r"),
            "Usage of dep\\x1b[31mloy\\r:\n  -dir string\n    \tvq dic\n");
}

}  // namespace
