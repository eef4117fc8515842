#include "deploy/random_uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "deploy/error.h"

namespace deploy {

namespace {

RandomSource g_random_source = nullptr;

// Fills buf from the character device /dev/urandom, for kernels without
// getrandom(2) (before 3.17) and sandboxes that forbid it. Returns 0, or the
// errno value of the failure with its cause in *cause.
int readUrandom(void* buf, size_t len, std::string* cause) {
  const int fd = open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    *cause = DescribeErrno(err);
    return err;
  }
  int err = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    err = errno;
    *cause = DescribeErrno(err);
  } else if (!S_ISCHR(st.st_mode)) {
    err = ENODEV;
    *cause = "not a character device";
  } else {
    auto* out = static_cast<unsigned char*>(buf);
    while (len > 0 && err == 0) {
      const ssize_t n = read(fd, out, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        *cause = DescribeErrno(err);
      } else {
        out += n;
        len -= static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  return err;
}

}  // namespace

Error KernelRandom(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != ENOSYS && err != EPERM) return Error::NoRandomBytes(DescribeErrno(err), err);
      std::string cause;
      const int urandom_err = readUrandom(out, len, &cause);
      if (urandom_err == 0) return {};
      return Error::NoRandomBytes(
          "getrandom: " + DescribeErrno(err) + ", /dev/urandom: " + cause, urandom_err);
    }
    // A source that gives nothing would be asked for ever.
    if (n == 0) return Error::NoRandomBytes(DescribeErrno(EIO), EIO);
    out += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

void SetRandomSourceForTesting(RandomSource source) { g_random_source = source; }

Error RandomBytes(void* buf, size_t len) {
  // Without randomness no ID can be made, and none may be invented: the
  // caller writes no store file.
  if (g_random_source == nullptr) return KernelRandom(buf, len);
  const int err = g_random_source(buf, len);
  return err == 0 ? Error() : Error::NoRandomBytes(DescribeErrno(err), err);
}

void AppendHex(std::string* out, const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out += kHex[bytes[i] >> 4];
    *out += kHex[bytes[i] & 0x0f];
  }
}

std::string FormatUuidV4(const uint8_t (&bytes)[16]) {
  uint8_t b[16];
  memcpy(b, bytes, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  // Groups of 4, 2, 2, 2 and 6 bytes, joined by hyphens.
  static constexpr size_t kGroups[] = {4, 2, 2, 2, 6};
  std::string text;
  text.reserve(36);
  const uint8_t* group = b;
  for (const size_t len : kGroups) {
    if (!text.empty()) text += '-';
    AppendHex(&text, group, len);
    group += len;
  }
  return text;
}

}  // namespace deploy
