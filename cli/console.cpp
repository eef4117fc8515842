#include "cli/console.h"

#include <unistd.h>

#include "deploy/file_ops.h"

namespace cli {

std::string LocalStamp(std::time_t when) {
  std::tm local{};
  char buf[64];
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local) == 0) {
    return "0000/00/00 00:00:00 ";
  }
  return buf;
}

void ReportFailure(std::string_view text) {
  std::string line = LocalStamp(std::time(nullptr));
  line.append(text).append("\n");
  // Nothing is left to tell when standard error fails too.
  (void)deploy::WriteAll(STDERR_FILENO, line);
}

}  // namespace cli
