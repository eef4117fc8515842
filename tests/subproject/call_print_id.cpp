// Prints the deploy ID through the parent's library: linked with it
// (parent_shared STORE), or loading it as a plugin (parent_loader PLUGIN
// STORE, built with PARENT_LOADS_PLUGIN).
#include <dlfcn.h>

#include <cstdio>

extern "C" int parent_print_id(const char* store);

int main(int argc, char** argv) {
#ifdef PARENT_LOADS_PLUGIN
  if (argc != 3) return 2;
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    (void)std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using PrintId = int (*)(const char*);
  auto print_id = reinterpret_cast<PrintId>(dlsym(plugin, "parent_print_id"));
  int status = 1;
  if (print_id == nullptr) {
    (void)std::fprintf(stderr, "%s\n", dlerror());
  } else {
    status = print_id(argv[2]);
  }
  (void)dlclose(plugin);
  return status;
#else
  if (argc != 2) return 2;
  return parent_print_id(argv[1]);
#endif
}
