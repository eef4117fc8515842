// A function of the parent's own library that prints the deploy ID for the
// store directory given: built as a shared library and as a plugin (a
// module that a program loads), both linking deployid::deploy. It takes the
// ID through both interfaces, C++ and C, which must agree.
#include <deployid/deploy_id.h>
#include <deployid/deploy_id_getter.h>

#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int parent_print_id(const char* store) {
  deploy::MY_UUID_FILE_PREFIX = store;
  auto [deploy_id, err] = deploy::DeployIdGetter().GetSetDeployID();
  if (err) {
    (void)std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  char id[64];
  char message[512];
  if (deployid_get(store, id, sizeof id, message, sizeof message) != 0) {
    (void)std::fprintf(stderr, "%s\n", message);
    return 1;
  }
  if (std::strcmp(id, deploy_id.c_str()) != 0) {
    (void)std::fprintf(stderr, "the C interface gave %s, the C++ one %s\n", id, deploy_id.c_str());
    return 1;
  }
  std::printf("%s\n", id);
  return 0;
}
