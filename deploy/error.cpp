#include "deploy/error.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "deploy/normalize.h"

namespace deploy {

namespace {

// The OS's untranslated description of errnum, as the C locale gives it
// whatever locale the program chose; "errno N", made in buf, for a number it
// does not know.
std::string_view describe(int errnum, char (&buf)[32]) {
  // The C locale is built in: making it loads nothing.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (c_locale != nullptr) {
    const std::string_view desc = strerror_l(errnum, c_locale);
    // glibc's text for a number without a description.
    if (desc.rfind("Unknown error ", 0) != 0) return desc;
  }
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
  return IOError(op, path, errnum, {});
}

Error Error::IOError(std::string_view op, std::string_view path, int errnum,
                     std::string_view cause) {
  // Sized once and filled in place: a dropped read error should cost little.
  const size_t path_end = op.size() + 1 + path.size();
  std::string text(cause.empty() ? path_end : path_end + 2 + cause.size(), ' ');
  char* out = std::copy(op.begin(), op.end(), text.data()) + 1;
  out = std::copy(path.begin(), path.end(), out);
  if (!cause.empty()) {
    *out = ':';
    std::copy(cause.begin(), cause.end(), out + 2);
  }
  // A zero errnum would read as success; keep the value a failure.
  return {std::move(text), path_end, errnum != 0 ? errnum : -1};
}

Error Error::Plain(std::string_view text, int errnum) {
  return {std::string(text), kPlain, errnum != 0 ? errnum : -1};
}

Error Error::NoRandomBytes(std::string_view cause, int errnum) {
  std::string text("cannot read random source: ");
  text.append(cause);
  return {std::move(text), kPlain, errnum != 0 ? errnum : -1, true};
}

std::string Error::message() const {
  if (code_ == 0) return {};
  if (path_end_ == kPlain) return text_;
  const std::string_view text = text_;
  const size_t path_at = text.find(' ') + 1;
  std::string line(text.substr(0, path_at));
  AppendEscaped(&line, text.substr(path_at, path_end_ - path_at));
  if (path_end_ < text.size()) {
    line.append(text.substr(path_end_));
  } else {
    line.append(": ").append(DescribeErrno(code_));
  }
  return line;
}

}  // namespace deploy
