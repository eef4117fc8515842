// Error values of the deploy ID getter: one line of text, absent on success.
#ifndef DEPLOY_ERROR_H_
#define DEPLOY_ERROR_H_

// The C++ interface is C++17 (std::string_view, [[nodiscard]], structured
// bindings in its use); the rest of this header and of deploy_id_getter.h is
// skipped for older C++, so that this message comes alone.
#if __cplusplus < 201703L
#error "deployid's C++ interface needs C++17 or later (-std=c++17); with older C++, use its C interface, <deployid/deploy_id.h>"
#else

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// The C++ interface passes std::string, so a program must use the C++
// library that libdeployid is built with: libstdc++ with its C++11 string
// ABI. With another one (libc++) or the old ABI it would compile and then
// fail to link; it uses the C interface, <deployid/deploy_id.h>, instead.
// (deployid's own build, DEPLOYID_OWN_BUILD, may use any library: there the
// library and its tool and tests are built alike.)
#if !defined(DEPLOYID_OWN_BUILD) && \
    (!defined(__GLIBCXX__) || !defined(_GLIBCXX_USE_CXX11_ABI) || !_GLIBCXX_USE_CXX11_ABI)
#error "deployid's C++ interface needs libstdc++ with the C++11 string ABI (_GLIBCXX_USE_CXX11_ABI=1), as libdeployid is built; with another C++ library or ABI, use its C interface, <deployid/deploy_id.h>"
#endif

// Marks the library's public API, the only symbols that a shared libdeployid
// exports; the rest of it is hidden.
#ifndef DEPLOYID_API
#define DEPLOYID_API __attribute__((visibility("default")))
#endif

namespace deploy {

// The OS's untranslated description of errnum, its first letter in lower
// case ("permission denied").
[[nodiscard]] DEPLOYID_API std::string DescribeErrno(int errnum);

// A failed file operation, told in one line of human-readable text; a
// default-made Error means success and tests false. The line is composed
// when it is asked for, since most failures to read are dropped unseen.
class Error {
 public:
  Error() = default;

  // The failure of op on path with errno value errnum; its message is
  // "<op> <path>: <cause>", the cause being the OS's lower-case description
  // of errnum (for instance "open /x/.product_uuid: permission denied").
  [[nodiscard]] DEPLOYID_API static Error IOError(std::string_view op, std::string_view path,
                                                  int errnum);

  // The same with a cause of the caller's ("not a regular file"); errnum is
  // the closest errno value, for code().
  [[nodiscard]] DEPLOYID_API static Error IOError(std::string_view op, std::string_view path,
                                                  int errnum, std::string_view cause);

  // A failure that is not a file operation's, told by text alone (for
  // instance a setting that the caller must fix); errnum is the closest
  // errno value, for code().
  [[nodiscard]] DEPLOYID_API static Error Plain(std::string_view text, int errnum);

  // No random bytes for a new ID: the message is "cannot read random source:
  // <cause>", and errnum the failed call's errno value (EMFILE, say).
  [[nodiscard]] DEPLOYID_API static Error NoRandomBytes(std::string_view cause, int errnum);

  // True when this value carries a failure.
  explicit operator bool() const noexcept { return code_ != 0; }

  // The failure's one line of text; empty on success. A control character
  // in the path is shown escaped (\n, \t, \r, or \xHH).
  [[nodiscard]] DEPLOYID_API std::string message() const;

  // The errno value behind the failure; 0 on success.
  [[nodiscard]] int code() const noexcept { return code_; }

  // True for NoRandomBytes' failure, which the tool reports with status 71.
  [[nodiscard]] bool no_random_bytes() const noexcept { return no_random_bytes_; }

 private:
  Error(std::string text, size_t path_end, int code, bool no_random_bytes = false)
      : text_(std::move(text)), path_end_(path_end), code_(code), no_random_bytes_(no_random_bytes) {}

  // "<op> <path>", followed by ": <cause>" when the caller gave the cause;
  // the whole message where path_end_ is kPlain.
  static constexpr size_t kPlain = std::string::npos;
  std::string text_;
  size_t path_end_ = 0;
  int code_ = 0;
  bool no_random_bytes_ = false;
};

}  // namespace deploy

#endif  // __cplusplus < 201703L
#endif  // DEPLOY_ERROR_H_
