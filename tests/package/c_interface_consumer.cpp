// An outside C++ program that takes the deploy ID through the C interface
// alone, as one built with another C++ library (libc++) or string ABI must:
// into a std::string of its own library, for the store root given as its
// argument, and prints it or the error.
#include <deployid/deploy_id.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string id(64, '\0');
  std::string message(512, '\0');
  if (deployid_get(argv[1], id.data(), id.size(), message.data(), message.size()) != 0) {
    (void)std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  id.resize(id.find('\0'));
  std::printf("%s\n", id.c_str());
  return 0;
}
