// Built into the parent's program, with the parent's own settings and
// nothing but deployid::deploy's usage requirements: fails the build where
// deployid chose the parent's build type (its asserts off) or put more than
// its installed headers on the include path.
#ifdef NDEBUG
#error "the parent's own code is built with NDEBUG"
#endif

#include <deployid/deploy_id_getter.h>
#include <deployid/error.h>

#if __has_include(<deploy/file_ops.h>) || __has_include(<deploy/error.h>) || \
    __has_include(<cli/options.h>) || __has_include(<tests/test_util.h>)
#error "deployid's sources are on the parent's include path"
#endif
