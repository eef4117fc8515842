// Random bytes from the kernel's CSPRNG and version 4 UUIDs made from them.
#ifndef DEPLOY_RANDOM_UUID_H_
#define DEPLOY_RANDOM_UUID_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "deploy/error.h"

namespace deploy {

// Fills buf with len random bytes; returns 0, or the errno of the failure.
using RandomSource = int (*)(void* buf, size_t len);

// The default source: getrandom(2), retried on EINTR and on short reads;
// where the kernel lacks it or a filter forbids it (ENOSYS, EPERM), the
// character device /dev/urandom. Returns no error, or Error::NoRandomBytes.
[[nodiscard]] Error KernelRandom(void* buf, size_t len);

// Replaces the random source (nullptr restores the kernel's); for tests.
void SetRandomSourceForTesting(RandomSource source);

// Fills buf from the current source: no error, or Error::NoRandomBytes. A
// library never ends its caller's process; the tool decides what follows.
[[nodiscard]] Error RandomBytes(void* buf, size_t len);

// Appends the n bytes at bytes to *out as lower-case hexadecimal digits.
void AppendHex(std::string* out, const uint8_t* bytes, size_t n);

// The canonical lower-case text of the version 4 UUID made from 16 bytes:
// the version and variant bits are set, everything else is taken as given.
[[nodiscard]] std::string FormatUuidV4(const uint8_t (&bytes)[16]);

}  // namespace deploy

#endif  // DEPLOY_RANDOM_UUID_H_
