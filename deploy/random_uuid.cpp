#include "deploy/random_uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "deploy/error.h"
#include "deploy/file_ops.h"

namespace deploy {

namespace {

RandomSource g_random_source = nullptr;

// Fills buf from the character device /dev/urandom, for kernels without
// getrandom(2) (before 3.17) and sandboxes that forbid it. Returns "" or the
// cause of the failure.
std::string readUrandom(void* buf, size_t len) {
  const int fd = open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "/dev/urandom: " + DescribeErrno(errno);
  std::string cause;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    cause = DescribeErrno(errno);
  } else if (!S_ISCHR(st.st_mode)) {
    cause = "not a character device";
  } else {
    auto* out = static_cast<unsigned char*>(buf);
    while (len > 0 && cause.empty()) {
      const ssize_t n = read(fd, out, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cause = DescribeErrno(n < 0 ? errno : EIO);
      } else {
        out += n;
        len -= static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  return cause.empty() ? cause : "/dev/urandom: " + cause;
}

}  // namespace

std::string KernelRandom(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS && errno != EPERM) return DescribeErrno(errno);
      std::string why = "getrandom: " + DescribeErrno(errno);
      const std::string cause = readUrandom(out, len);
      if (cause.empty()) return {};
      return why.append(", ").append(cause);
    }
    // A source that gives nothing would be asked for ever.
    if (n == 0) return DescribeErrno(EIO);
    out += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

void SetRandomSourceForTesting(RandomSource source) { g_random_source = source; }

void RandomBytesOrDie(void* buf, size_t len) {
  std::string cause;
  if (g_random_source != nullptr) {
    if (const int err = g_random_source(buf, len)) cause = DescribeErrno(err);
  } else {
    cause = KernelRandom(buf, len);
  }
  if (cause.empty()) return;
  // Without randomness no ID can be made, and none may be invented; the
  // store file is not written and the process ends (EX_OSERR).
  const std::string line = "deployid: cannot read random source: " + cause + "\n";
  (void)WriteAll(STDERR_FILENO, line);
  std::exit(71);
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
