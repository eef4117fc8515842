// deployid: prints the deploy ID of this machine.
#include <sys/auxv.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "cli/console.h"
#include "cli/options.h"
#include "deploy/deploy_id_getter.h"
#include "deploy/file_ops.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// No random bytes for a new ID (EX_OSERR): the system, not the store, fails.
constexpr int kExitNoRandomBytes = 71;

// Writes line to standard output; a failed write is reported and fails the
// run, so that a caller never gets status 0 without the line.
int printLine(std::string_view line) {
  if (int err = deploy::WriteLine(STDOUT_FILENO, line)) {
    cli::ReportFailure(deploy::Error::IOError("write", "/dev/stdout", err).message());
    return kExitFailure;
  }
  return kExitOk;
}

void writeStderr(std::string_view text) { (void)deploy::WriteAll(STDERR_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  // Set-user-ID, set-group-ID or with file capabilities, it would act with
  // rights its caller lacks, on paths and links that caller chooses. It says
  // so without a stamp, which would read the time zone's files first.
  if (getauxval(AT_SECURE) != 0) {
    writeStderr(
        "deployid: refusing to run with privileges that the caller lacks"
        " (set-user-ID, set-group-ID or file capabilities)\n");
    return kExitFailure;
  }
  const bool has_name = argc > 0 && argv[0] != nullptr;
  const char* program = has_name ? argv[0] : "deployid";
  cli::ParseResult options =
      has_name ? cli::ParseOptions(argc - 1, argv + 1) : cli::ParseOptions(0, argv);

  switch (options.kind) {
    case cli::ParseResult::Kind::kHelp:
      writeStderr(cli::UsageText(program));
      return kExitOk;
    case cli::ParseResult::Kind::kError:
      writeStderr(options.error + "\n" + cli::UsageText(program));
      return kExitUsage;
    case cli::ParseResult::Kind::kOk:
      break;
  }

  if (options.dir.empty()) return printLine("please specify the vq dir");

  deploy::MY_UUID_FILE_PREFIX = std::move(options.dir);
  deploy::DeployIdGetter getter;
  auto [deploy_id, err] = getter.GetSetDeployID();
  if (err.no_random_bytes()) {
    writeStderr("deployid: " + err.message() + "\n");
    return kExitNoRandomBytes;
  }
  if (err) {
    cli::ReportFailure(err.message());
    return kExitFailure;
  }
  return printLine(deploy_id);
}
