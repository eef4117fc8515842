/* The deploy ID of this machine, for C and any language that can call C (a
 * foreign-function interface): the same library as the C++ getter, with
 * nothing of C++ in its interface.
 *
 *   char id[64], message[256];
 *   int err = deployid_get("/var/lib/deployid", id, sizeof id, message, sizeof message);
 *   if (err != 0) fprintf(stderr, "%s\n", message);
 *
 * Calls from several threads at once are safe, also on one store root. The
 * call reads and changes none of the C++ getter's settings
 * (deployid/deploy_id_getter.h), and no C++ exception leaves it. When a new ID
 * is needed and the kernel gives no random bytes, it returns the errno value
 * of that failure with "cannot read random source: <cause>" and stores
 * nothing; it never ends the calling process. It is not a cancellation
 * point: it holds pthread_cancel off until it returns, restoring the
 * caller's cancellation state.
 * Which failures are worth a retry, and how long a call may wait:
 * deployid/deploy_id_getter.h. The calling process must not
 * run with privileges that its user lacks (set-user-ID, set-group-ID, file
 * capabilities): that user chooses the paths and links it follows.
 *
 * The library is C++ inside: the static libdeployid.a needs the C++ runtime
 * that it is built with, libstdc++, which pkg-config names (-lstdc++). A
 * program linked by clang++ -stdlib=libc++ names it by its file instead,
 * -l:libstdc++.so.6, since clang reads -lstdc++ as its own C++ library. */
#ifndef DEPLOY_DEPLOY_ID_H_
#define DEPLOY_DEPLOY_ID_H_

#include <stddef.h> /* NOLINT(modernize-deprecated-headers): a C header */

/* Marks the library's public API, the only symbols that a shared libdeployid
 * exports. */
#ifndef DEPLOYID_API
#define DEPLOYID_API __attribute__((visibility("default")))
#endif

/* For C++ callers: deployid_get throws no exception. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define DEPLOYID_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define DEPLOYID_NOEXCEPT throw()
#else
#define DEPLOYID_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Resolves the deploy ID as deployid -dir store_root does. On success writes the ID,
   NUL-terminated, to id and returns 0; else returns an errno value and writes the
   one-line reason (as the tool prints it, without the stamp) to message.
   id: where its size is not 0, always NUL-terminated; "" on failure. 37 bytes hold
   a UUID, but the firmware or store file may hold longer text: a too small id gives
   ERANGE and a message that names the size needed. A null id, a null or an empty
   store_root, gives EINVAL.
   message: optional (NULL, or message_size 0, takes none), and the returned code
   never depends on it. As snprintf does, it takes as much of the line as fits,
   always NUL-terminated, and "" on success: a message of message_size - 1 bytes
   may have been cut. The line names the store's path, with a control character
   shown as 4 bytes (\xHH), so no fixed size holds every one. */
DEPLOYID_API int deployid_get(const char *store_root, char *id, size_t id_size,
                              char *message, size_t message_size) DEPLOYID_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* DEPLOY_DEPLOY_ID_H_ */
