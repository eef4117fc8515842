// The C interface (deploy_id.h): the getter with the tool's settings and the
// caller's store root, its outcome copied into the caller's buffers.
#include "deploy/deploy_id.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "deploy/cancellation_off.h"
#include "deploy/deploy_id_with.h"
#include "deploy/error.h"

namespace {

// Copies as much of text as fits to buf, NUL-terminated, as snprintf does;
// nothing where size is 0. True when all of it fit.
bool copyOut(std::string_view text, char* buf, size_t size) noexcept {
  if (size == 0) return false;
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return n == text.size();
}

// The outcome of a failure: id empty, as much of the line as fits in
// message, code returned whatever the message's size.
int failure(int code, std::string_view line, char* id, size_t id_size, char* message,
            size_t message_size) noexcept {
  (void)copyOut("", id, id_size);
  (void)copyOut(line, message, message_size);
  return code;
}

int get(const char* store_root, char* id, size_t id_size, char* message, size_t message_size) {
  if (store_root == nullptr) {
    return failure(EINVAL, "store_root is NULL: set it to the store's root directory", id, id_size,
                   message, message_size);
  }
  if (*store_root == '\0') {
    return failure(EINVAL, "store_root is empty: set it to the store's root directory", id, id_size,
                   message, message_size);
  }
  auto [deploy_id, err] = deploy::GetSetDeployIDWith(
      deploy::kDefaultSysUuidFile, store_root + std::string(deploy::kDefaultStorePath),
      deploy::kDefaultStoreName);
  if (err) return failure(err.code(), err.message(), id, id_size, message, message_size);
  if (!copyOut(deploy_id, id, id_size)) {
    return failure(ERANGE,
                   "the deploy ID needs " + std::to_string(deploy_id.size() + 1) +
                       " bytes with its NUL, more than id_size, " + std::to_string(id_size),
                   id, id_size, message, message_size);
  }
  (void)copyOut("", message, message_size);
  return 0;
}

}  // namespace

int deployid_get(const char* store_root, char* id, size_t id_size, char* message,
                 size_t message_size) noexcept {
  const deploy::CancellationOff no_cancel;
  // No message buffer: no message, and the same outcome.
  if (message == nullptr) message_size = 0;
  if (id == nullptr) return failure(EINVAL, "id is NULL", nullptr, 0, message, message_size);
  try {
    return get(store_root, id, id_size, message, message_size);
  } catch (const std::bad_alloc&) {
    return failure(ENOMEM, "cannot allocate memory", id, id_size, message, message_size);
  } catch (const std::exception& e) {
    return failure(EIO, e.what(), id, id_size, message, message_size);
  } catch (...) {
    return failure(EIO, "unknown failure", id, id_size, message, message_size);
  }
}
