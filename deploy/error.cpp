#include "deploy/error.h"

#include <string.h>

#include <algorithm>

namespace deploy {

std::string DescribeErrno(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::IOError(std::string_view op, std::string_view path, int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return IOErrorWithCause(op, path, DescribeErrno(errnum), errnum);
  return IOErrorWithCause(op, path, desc, errnum);
}

Error Error::IOErrorWithCause(std::string_view op, std::string_view path,
                              std::string_view cause, int errnum) {
  // Sized once and filled in place: a dropped read error should cost little.
  std::string text(op.size() + 1 + path.size() + 2 + cause.size(), ' ');
  char* out = text.data();
  out = std::copy(op.begin(), op.end(), out) + 1;
  out = std::copy(path.begin(), path.end(), out);
  *out++ = ':';
  ++out;
  if (!cause.empty()) {
    std::copy(cause.begin(), cause.end(), out);
    if (*out >= 'A' && *out <= 'Z') *out = static_cast<char>(*out - 'A' + 'a');
  }
  // A zero errnum would read as success; keep the value a failure.
  return Error(std::move(text), errnum != 0 ? errnum : -1);
}

}  // namespace deploy
