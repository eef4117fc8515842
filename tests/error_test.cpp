/*
 * Builds errors from an operation, a path, an errno and sometimes a cause, then checks the
 * one-line text, the code and the truth value of each, and last those of an error that holds no
 * failure.
 */
#include "deploy/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ErrorTest, MessageIsOneLine) {
  struct Case {
    const char* name;
    deploy::Error err;
    // Raw strings in the table spell an escape as it is printed: \n there is a backslash and an n,
    // not a line feed.
    std::string want;
    // A cause given by the caller replaces only the system's text; the code stays the errno passed
    // in, as with EINVAL.
    int code;
  };
  // The path with a NUL needs its explicit length of 7, or the string would end before that byte.
  const Case cases[] = {
      {"the OS's cause, lower case", deploy::Error::IOError("open", "/x/.product_uuid", EACCES),
       "open /x/.product_uuid: permission denied", EACCES},
      {"a cause of the caller's", deploy::Error::IOError("read", "/x", EINVAL, "control character in ID"),
       "read /x: control character in ID", EINVAL},
      {"line feed, tab, carriage return",
       deploy::Error::IOError("mkdir", "/a\nb\tc\rd", ENOTDIR),
       R"(mkdir /a\nb\tc\rd: not a directory)", ENOTDIR},
      {"other control bytes as \\xHH", deploy::Error::IOError("open", std::string("/\x1b[0m\x7f\0", 7), ENOENT),
       R"(open /\x1b[0m\x7f\x00: no such file or directory)", ENOENT},
      {"C1 controls, encoded and raw, byte by byte",
       deploy::Error::IOError("open", "/a\xc2\x9b" "2J\x9b" "b", ENOENT),
       R"(open /a\xc2\x9b2J\x9bb: no such file or directory)", ENOENT},
      {"bidirectional formatting characters byte by byte",
       // Unterminated on purpose: these are what must be escaped.
       // NOLINTNEXTLINE(misc-misleading-bidirectional)
       deploy::Error::IOError("open", "/\xe2\x80\xae" "evil\xe2\x81\xa6", ENOENT),
       R"(open /\xe2\x80\xaeevil\xe2\x81\xa6: no such file or directory)", ENOENT},
      {"backslashes and UTF-8 as they are", deploy::Error::IOError("open", "/a\\n/\xC3\xA9", ENOENT),
       "open /a\\n/\xC3\xA9: no such file or directory", ENOENT},
      {"an errno the OS does not know", deploy::Error::IOError("write", "/x", 4242),
       "write /x: errno 4242", 4242},
      {"errno 0 is still a failure", deploy::Error::IOError("write", "/x", 0, "odd"),
       "write /x: odd", -1},
  };
  for (const Case& c : cases) {
    // True means failure here, the reverse of an ok flag.
    EXPECT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.message(), c.want) << c.name;
    EXPECT_EQ(c.err.code(), c.code) << c.name;
  }
  // Code 0 belongs to success, which is why errno 0 above must come back as -1.
  const deploy::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.code(), 0);
}

}  // namespace
