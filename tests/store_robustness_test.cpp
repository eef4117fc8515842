// The store under real faults: read-only and full file systems (tmpfs in a
// private mount namespace) and many first runs racing for one store.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::ReadFile;
using testutil::RunResult;
using testutil::RunTool;


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is used whatever firmware this machine has.
    if (const std::string why = testutil::HideFirmwareOrWhyNot(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs with the given options at mnt_.
  void mountTmpfs(const std::string& options, unsigned long flags = 0) {
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mnt_.c_str(), "tmpfs", flags, options.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
  }

  testutil::TempDir tmp_;
  const std::string mnt_ = tmp_ / "mnt";
  bool mounted_ = false;
};

TEST_F(StoreTest, ReadOnlyFileSystem) {
  mountTmpfs("mode=0755", MS_RDONLY);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", mnt_}),
                "mkdir " + mnt_ + "/devices: read-only file system");
}

// Writes to path until the file system is full; true when it ends in ENOSPC.
bool fillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> block(4096);
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

TEST_F(StoreTest, FullFileSystemLosesNothingAndRecovers) {
  mountTmpfs("size=16k,mode=0755");
  const std::string filler = mnt_ + "/filler";
  ASSERT_TRUE(fillUp(filler));

  const std::string store_dir = mnt_ + "/devices/virtual/dmi/id";
  const std::string store_file = store_dir + "/.product_uuid";
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", mnt_}),
                "write " + store_file + ": no space left on device");
  EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{});

  // Same for a caller who could not remove an empty read-only file it left.
  testutil::ChownToUnprivileged(mnt_);
  testutil::RemoveAll(mnt_ + "/devices");
  testutil::RunOptions unprivileged;
  unprivileged.unprivileged = true;
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", mnt_}, unprivileged),
                "write " + store_file + ": no space left on device");
  EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{});

  ASSERT_EQ(unlink(filler.c_str()), 0);
  RunResult r = RunTool({"deployid", "-dir", mnt_}, unprivileged);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testutil::IsUuidV4(r.out, true)) << r.out;
  EXPECT_EQ(ReadFile(store_file) + "\n", r.out);
}

// Starts n copies of the tool, all blocked on one pipe, releases them at
// once, and returns what each printed.
std::vector<RunResult> runTogether(int n, const std::vector<std::string>& argv,
                                   bool unprivileged) {
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return {};
  const std::vector<std::string> command = testutil::ToolCommand(argv);
  const std::string path = command == argv ? testutil::ToolPath() : command[0];
  std::vector<char*> args = testutil::ArgvOf(command);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int out = memfd_create("stdout", MFD_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      if (unprivileged && !testutil::DropPrivileges()) _exit(125);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      dup2(out, 1);
      execvp(path.c_str(), args.data());
      _exit(126);
    }
    children.emplace_back(pid, out);
  }
  close(gate[0]);
  close(gate[1]);  // the release
  std::vector<RunResult> results;
  for (auto [pid, out] : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char buf[128];
    ssize_t len = pread(out, buf, sizeof buf, 0);
    r.out.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
    close(out);
    results.push_back(r);
  }
  return results;
}

TEST_F(StoreTest, ConcurrentFirstRunsAgreeOnOneId) {
  struct Case {
    const char* name;
    int processes;
    int rounds;
    mode_t store_dir_mode;  // 0: the store directory does not exist yet
    bool unprivileged;
    bool blank_file;  // the store file exists and is empty
  };
  // Without read permission on the store directory there is no lock: the
  // name itself decides (first one in wins), and a blank file's own lock.
  const Case cases[] = {
      {"new store, locked directory", 16, 25, 0, false, false},
      {"new store, 200 at once", 200, 2, 0, false, false},
      {"store directory -wx, no lock", 24, 8, 0333, true, false},
      {"store directory -wx, blank file", 24, 8, 0333, true, true},
  };
  // Under an emulator (cross builds) every run starts qemu, which takes most
  // of the time, and under the sanitizers every run pays for their checks
  // at exit; two rounds of each case still race the runs there, and the
  // plain native builds run them all.
  const bool emulated = testutil::UnderEmulator();
#ifdef DEPLOYID_TEST_SANITIZED
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
  const int max_rounds = emulated || sanitized ? 2 : 1000;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (int round = 0; round < std::min(c.rounds, max_rounds); ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::string dir = tmp_ / ("case" + std::to_string(i) + "-" + std::to_string(round));
      const std::string store_dir = dir + "/devices/virtual/dmi/id";
      const std::string store_file = store_dir + "/.product_uuid";
      if (c.store_dir_mode != 0) {
        testutil::MakeDirs(store_dir);
        if (c.blank_file) {
          testutil::WriteFile(store_file, "", 0644);
          testutil::ChownToUnprivileged(store_file);
        }
        testutil::ChownToUnprivileged(store_dir);
        ASSERT_EQ(chmod(store_dir.c_str(), c.store_dir_mode), 0);
      }
      std::vector<RunResult> results = runTogether(c.processes, {"deployid", "-dir", dir},
                                                   c.unprivileged);
      ASSERT_EQ(results.size(), static_cast<size_t>(c.processes));
      ASSERT_EQ(chmod(store_dir.c_str(), 0755), 0);
      std::set<std::string> printed;
      for (const RunResult& r : results) {
        // Emulated, a run is slow enough that another may wait out its
        // bounded wait for the lock: that one says so and prints nothing.
        if (emulated && r.status == 1 && r.out.empty() &&
            r.err.find("locked by another process; try again") != std::string::npos) {
          continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        printed.insert(r.out);
      }
      const std::string stored = ReadFile(store_file) + "\n";
      ASSERT_EQ(printed, std::set<std::string>{stored});
      EXPECT_TRUE(testutil::IsUuidV4(stored, true)) << stored;
      EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{".product_uuid"});
    }
  }
}

}  // namespace
