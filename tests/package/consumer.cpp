// An outside program that links the installed getter and prints the deploy ID
// for the store directory given as its argument.
#include <deployid/deploy_id_getter.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  deploy::MY_UUID_FILE_PREFIX = argv[1];
  auto [deploy_id, err] = deploy::DeployIdGetter().GetSetDeployID();
  if (err) {
    (void)std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", deploy_id.c_str());
  return 0;
}
