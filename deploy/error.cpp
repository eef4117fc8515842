#include "deploy/error.h"

#include <string.h>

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
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(DescribeErrno(errnum));
  // A zero errnum would read as success; keep the value a failure.
  return Error(std::move(text), errnum != 0 ? errnum : -1);
}

}  // namespace deploy
