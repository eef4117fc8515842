#include "deploy/random_uuid.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>

#include "deploy/error.h"
#include "deploy/file_ops.h"

namespace deploy {

namespace {

RandomSource g_random_source = nullptr;

}  // namespace

int KernelRandom(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

void SetRandomSourceForTesting(RandomSource source) { g_random_source = source; }

void RandomBytesOrDie(void* buf, size_t len) {
  int err = g_random_source != nullptr ? g_random_source(buf, len)
                                       : KernelRandom(buf, len);
  if (err == 0) return;
  // Without randomness no ID can be made, and none may be invented; the
  // store is left untouched and the process ends (EX_OSERR).
  std::string line =
      "deployid: cannot read random source: " + DescribeErrno(err) + "\n";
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
