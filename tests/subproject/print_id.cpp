// A function of the parent's own library that prints the deploy ID for the
// store directory given: built as a shared library and as a plugin (a
// module that a program loads), both linking deployid::deploy.
#include <deployid/deploy_id_getter.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int parent_print_id(const char* store) {
  deploy::MY_UUID_FILE_PREFIX = store;
  auto [deploy_id, err] = deploy::DeployIdGetter().GetSetDeployID();
  if (err) {
    (void)std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", deploy_id.c_str());
  return 0;
}
