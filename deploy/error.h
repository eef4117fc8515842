// Error values of the deploy ID getter: one line of text, absent on success.
#ifndef DEPLOY_ERROR_H_
#define DEPLOY_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace deploy {

// The OS's untranslated description of errnum, its first letter in lower
// case ("permission denied").
[[nodiscard]] std::string DescribeErrno(int errnum);

// A failure described by one line of human-readable text; a default-made
// Error means success and tests false.
class Error {
 public:
  Error() = default;

  // "<op> <path>: <cause>", the cause being the OS's lower-case description
  // of errnum (for instance "open /x/.product_uuid: permission denied").
  [[nodiscard]] static Error IOError(std::string_view op, std::string_view path,
                                     int errnum);

  // True when this value carries a failure.
  explicit operator bool() const noexcept { return code_ != 0; }

  // The failure's text; empty on success.
  [[nodiscard]] const std::string& message() const noexcept { return text_; }

  // The errno value behind the failure; 0 on success.
  [[nodiscard]] int code() const noexcept { return code_; }

 private:
  Error(std::string text, int code) : text_(std::move(text)), code_(code) {}

  std::string text_;
  int code_ = 0;
};

}  // namespace deploy

#endif  // DEPLOY_ERROR_H_
