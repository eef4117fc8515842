// Prints the deploy ID through the parent's library: linked with it
// (parent_shared STORE), or loading it as a plugin (parent_loader PLUGIN
// STORE, built with PARENT_LOADS_PLUGIN), which then closes it and fails
// (status 3) where the plugin or a libdeployid is still mapped: a
// GNU-unique symbol keeps an object loaded for good.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

extern "C" int parent_print_id(const char* store);

namespace {

// Names the lines of /proc/self/maps that hold the plugin or a libdeployid.
// True when there are none.
[[maybe_unused]] bool nothingLeftMapped(const char* plugin) {
  const char* base = std::strrchr(plugin, '/');
  base = base != nullptr ? base + 1 : plugin;
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) {
    std::perror("/proc/self/maps");
    return false;
  }
  bool none = true;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, base) != nullptr || std::strstr(line, "/libdeployid.so") != nullptr) {
      (void)std::fprintf(stderr, "still mapped after dlclose: %s", line);
      none = false;
    }
  }
  (void)std::fclose(maps);
  return none;
}

}  // namespace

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
  if (dlclose(plugin) != 0 || !nothingLeftMapped(argv[1])) return 3;
  return status;
#else
  if (argc != 2) return 2;
  return parent_print_id(argv[1]);
#endif
}
