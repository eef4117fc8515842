#include "deploy/error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace deploy {

namespace {

// The OS's untranslated description of errnum; "errno N", made in buf, for
// a number it does not know.
std::string_view describe(int errnum, char (&buf)[32]) {
  if (const char* desc = strerrordesc_np(errnum)) return desc;
  // 32 bytes hold "errno " and any int.
  (void)std::snprintf(buf, sizeof buf, "errno %d", errnum);
  return buf;
}

void lowerFirstLetter(char* c) {
  if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
}

}  // namespace

std::string DescribeErrno(int errnum) {
  char buf[32];
  std::string text(describe(errnum, buf));
  if (!text.empty()) lowerFirstLetter(text.data());
  return text;
}

Error Error::IOError(std::string_view op, std::string_view path, int errnum) {
  char buf[32];
  const std::string_view cause = describe(errnum, buf);
  // Sized once and filled in place: a dropped read error should cost little.
  std::string text(op.size() + 1 + path.size() + 2 + cause.size(), ' ');
  char* out = text.data();
  out = std::copy(op.begin(), op.end(), out) + 1;
  out = std::copy(path.begin(), path.end(), out);
  *out++ = ':';
  ++out;
  if (!cause.empty()) {
    std::copy(cause.begin(), cause.end(), out);
    lowerFirstLetter(out);
  }
  // A zero errnum would read as success; keep the value a failure.
  return {std::move(text), errnum != 0 ? errnum : -1};
}

}  // namespace deploy
