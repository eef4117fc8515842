// The built tool end to end: real argv, stdout, stderr and exit status, real
// files in temporary directories, and a faked firmware UUID file in a private
// mount namespace.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::RunTool;
using testutil::WriteFile;

const std::string kHint = "please specify the vq dir\n";

std::string usage(const std::string& program) {
  return "Usage of " + testutil::ProgramName(program) + ":\n  -dir string\n    \tvq dic\n";
}

// Every test starts in a private mount namespace where the firmware UUID file
// is absent, unless the system allows no namespaces; tests that fake the
// firmware file then skip.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespaced_ = testutil::EnterPrivateMountNamespace(&why_);
    if (namespaced_) {
      testutil::HideFirmwareFile();
    } else if (access("/sys/devices/virtual/dmi/id/product_uuid", R_OK) == 0) {
      GTEST_SKIP() << "cannot hide this machine's firmware UUID without a mount namespace ("
                   << why_ << ")";
    }
  }
  // Skips the test when the firmware file cannot be faked.
  bool needNamespace() {
    if (!namespaced_) std::printf("skipped: no private mount namespace: %s\n", why_.c_str());
    return namespaced_;
  }

  testutil::TempDir tmp_;
  const std::string dir_ = tmp_ / "store";
  const std::string store_file_ = dir_ + "/devices/virtual/dmi/id/.product_uuid";
  bool namespaced_ = false;
  std::string why_;
};

#define REQUIRE_NAMESPACE() \
  if (!needNamespace()) GTEST_SKIP() << "no private mount namespace: " << why_

TEST_F(ToolTest, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  const std::string d = dir_;
  const Case cases[] = {
      {{"deployid"}, 0, kHint, ""},
      {{"deployid", "-dir="}, 0, kHint, ""},
      {{"deployid", "--dir", ""}, 0, kHint, ""},
      {{"deployid", "extra", "-dir", d}, 0, kHint, ""},
      {{"deployid", "--", "-dir", d}, 0, kHint, ""},
      {{"./deployid", "-h"}, 0, "", usage("./deployid")},
      {{"/usr/bin/deployid", "--help", "-dir", d}, 0, "", usage("/usr/bin/deployid")},
      {{"deployid", "-bogus", "-dir", d}, 2, "",
       "flag provided but not defined: -bogus\n" + usage("deployid")},
      {{"deployid", "-dir=" + d, "-Dir", d}, 2, "",
       "flag provided but not defined: -Dir\n" + usage("deployid")},
      {{"deployid", "-dir"}, 2, "", "flag needs an argument: -dir\n" + usage("deployid")},
      {{"deployid", "---dir", d}, 2, "", "bad flag syntax: ---dir\n" + usage("deployid")},
      {{"deployid", "-=" + d}, 2, "", "bad flag syntax: -=" + d + "\n" + usage("deployid")},
      {{"deployid", "-\x1b]0;X\a\x1b[2J", "-dir", d}, 2, "",
       "flag provided but not defined: -\\x1b]0;X\\x07\\x1b[2J\n" + usage("deployid")},
  };
  const bool default_store_existed = Exists("/yrn");
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.argv) shown += "[" + a + "]";
    RunResult r = RunTool(c.argv);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // None of them touched a file.
  EXPECT_FALSE(Exists(dir_));
  EXPECT_EQ(Exists("/yrn"), default_store_existed);
}

TEST_F(ToolTest, ProgramNameInUsageIsEscaped) {
  if (testutil::ProgramName("deployid") != "deployid") {
    std::printf("skipped: the test wrapper passes the tool's path as its program name\n");
    GTEST_SKIP() << "the test wrapper passes the tool's path as its program name";
  }
  RunResult r = RunTool({"dep\x1b[31mloy", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage of dep\\x1b[31mloy:\n  -dir string\n    \tvq dic\n");
}

TEST_F(ToolTest, EmptyArgumentVectorPrintsHint) {
  if (testutil::UnderEmulator()) {
    std::printf("skipped: an empty argument vector cannot pass through the emulator\n");
    GTEST_SKIP() << "an empty argument vector cannot pass through the emulator";
  }
  RunOptions empty;
  empty.empty_argv = true;
  RunResult r = RunTool({}, empty);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHint);
  EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, StoreIsCreatedOnceAndPrintedFromThenOn) {
  RunResult first = RunTool({"deployid", "-dir", dir_});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(testutil::IsUuidV4(first.out, true)) << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadFile(store_file_) + "\n", first.out);

  // Every spelling of the option, and arguments after it, give the same line.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"deployid", "-dir", dir_},
        std::vector<std::string>{"deployid", "--dir=" + dir_, "extra", "-bogus"},
        std::vector<std::string>{"deployid", "-dir", "/nonexistent", "-dir", dir_ + "/"}}) {
    RunResult again = RunTool(argv);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, first.out) << argv[1];
    EXPECT_EQ(again.err, "");
  }
}

TEST_F(ToolTest, RelativeDirIsResolvedAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  RunResult r = RunTool({"deployid", "-dir", "rel"});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp_ / "rel/devices/virtual/dmi/id/.product_uuid") + "\n", r.out);
}

TEST_F(ToolTest, FirmwareUuidIsPreferred) {
  REQUIRE_NAMESPACE();
  testutil::FakeFirmwareFile("4C4C4544;0042;3510;8048;B7C04F463232\n");
  RunResult r = RunTool({"deployid", "-dir", dir_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "4C4C4544-0042-3510-8048-B7C04F463232\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir_));
}

TEST_F(ToolTest, FirmwareFileWithoutUsableIdFallsBackToStore) {
  REQUIRE_NAMESPACE();
  struct Case {
    const char* name;
    std::string content;  // written to the firmware file, unless fifo
    bool fifo = false;
  };
  const Case cases[] = {
      {"all zeros (not set)", "00000000-0000-0000-0000-000000000000\n"},
      {"all F's (not present)", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"},
      {"AMI default", "03000200-0400-0500-0006-000700080009\n"},
      {"AMI default, byte-swapped", "00020003-0004-0005-0006-000700080009\n"},
      {"AMI default, semicolons", " 03000200;0400;0500;0006;000700080009 "},
      {"one repeated byte", "FEFEFEFE-FEFE-FEFE-FEFE-FEFEFEFEFEFE\n"},
      {"bytes 00..0f, byte-swapped", "03020100-0504-0706-0809-0A0B0C0D0E0F\n"},
      {"ARM server firmware default, byte-swapped", "98d1958a-467f-e511-bf8b-08002704d48e\n"},
      {"C1 control inside", "4C4C4544-0042-3510-8048-B7C04F46\xc2\x9b" "2J\n"},
      {"right-to-left override inside", "4C4C4544-0042-\xe2\x80\xae" "3510-8048\n"},
      {"blank", " \n"},
      {"a byte-order mark alone", "\xEF\xBB\xBF\n"},
      {"zero width space inside", "4C4C4544-\xE2\x80\x8B" "0042-3510-8048-B7C04F463232\n"},
      {"two lines", "4C4C4544-0042-3510-8048-B7C04F463232\nsecond\n"},
      {"NUL inside", std::string("4C4C4544\0-0042", 14)},
      {"more than 64 KiB", std::string(64 * 1024 + 1, 'a')},
      {"FIFO (must not block)", "", true},
  };
  for (const Case& c : cases) {
    testutil::FakeFirmwareFile(c.content);
    if (c.fifo) {
      testutil::RemoveFirmwareFile();
      ASSERT_EQ(mkfifo(testutil::kFirmwareFile, 0644), 0);
    }
    RunResult r = RunTool({"deployid", "-dir", dir_});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(testutil::IsUuidV4(r.out, true)) << c.name << " gave " << r.out;
    EXPECT_EQ(ReadFile(store_file_) + "\n", r.out) << c.name;
    testutil::RemoveFirmwareFile();
  }
}

TEST_F(ToolTest, UnreadableFirmwareGivesEachUserTheirOwnAnswer) {
  REQUIRE_NAMESPACE();
  if (!testutil::CanSwitchUser()) {
    std::printf("skipped: needs a second real user (root and nobody)\n");
    GTEST_SKIP() << "needs a second real user (root and nobody)";
  }
  testutil::FakeFirmwareFile("fw-uuid\n", 0400);
  testutil::ChownToUnprivileged(tmp_.path());
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  RunResult user = RunTool({"deployid", "-dir", dir_}, unprivileged);
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_TRUE(testutil::IsUuidV4(user.out, true)) << user.out;
  RunResult root = RunTool({"deployid", "-dir", dir_});
  EXPECT_EQ(root.out, "fw-uuid\n");
}

TEST_F(ToolTest, PrintedIdFollowsTheFirmwareFile) {
  // For one caller and one store, the ID changes exactly when the firmware
  // file appears, changes, becomes unreadable or readable, or disappears.
  REQUIRE_NAMESPACE();
  testutil::ChownToUnprivileged(tmp_.path());
  RunOptions caller;
  caller.unprivileged = true;
  auto run = [&] {
    RunResult r = RunTool({"deployid", "-dir", dir_}, caller);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string stored = run();  // no firmware file yet
  ASSERT_TRUE(testutil::IsUuidV4(stored, true)) << stored;
  const struct {
    const char* what;
    const char* content;  // nullptr: no firmware file
    mode_t mode;
    std::string want;
  } steps[] = {
      {"appears", "FW-1\n", 0444, "FW-1\n"},
      {"changes", "FW-2\n", 0444, "FW-2\n"},
      {"becomes unreadable for the caller", "FW-2\n", 0000, stored},
      {"becomes readable again", "FW-2\n", 0444, "FW-2\n"},
      {"disappears", nullptr, 0, stored},
  };
  for (const auto& step : steps) {
    if (step.content != nullptr) {
      testutil::FakeFirmwareFile(step.content, step.mode);
    } else {
      testutil::RemoveFirmwareFile();
    }
    EXPECT_EQ(run(), step.want) << "the firmware file " << step.what;
  }
}

TEST_F(ToolTest, StoreThatCannotBeCreatedFailsWithStampedLine) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  WriteFile(dir_ + "/devices", "not a directory");
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}),
                       "mkdir " + dir_ + "/devices: not a directory");
}

TEST_F(ToolTest, TightUmaskNeverLocksTheOwnerOut) {
  // A caller without privileges under a umask that takes its own bits away
  // makes its store and finds its ID again.
  testutil::MakeDirs(tmp_ / "own");
  testutil::ChownToUnprivileged(tmp_ / "own");
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  for (const mode_t mask : {mode_t{0277}, mode_t{0777}}) {
    if (mask == 0777 && testutil::ProgramName("deployid") != "deployid") {
      std::printf("skipped case: umask 0777, under which the test wrapper cannot work\n");
      continue;
    }
    const std::string dir = tmp_ / ("own/umask" + std::to_string(mask));
    const mode_t saved = umask(mask);  // the tool inherits it
    RunResult first = RunTool({"deployid", "-dir", dir}, unprivileged);
    RunResult again = RunTool({"deployid", "-dir", dir}, unprivileged);
    umask(saved);
    EXPECT_EQ(first.status, 0) << "umask " << mask << ": " << first.err;
    EXPECT_TRUE(testutil::IsUuidV4(first.out, true)) << first.out;
    EXPECT_EQ(again.out, first.out) << "umask " << mask << ": " << again.err;
  }
}

TEST_F(ToolTest, PermissionFailuresAsUnprivilegedUser) {
  RunOptions unprivileged;
  unprivileged.unprivileged = true;

  // A store root that the user may not write into.
  const std::string locked = tmp_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", locked}, unprivileged),
                       "mkdir " + locked + "/devices: permission denied");

  // A store directory that the user may not write, without a store file:
  // the file cannot be created there.
  const std::string theirs = tmp_ / "theirs";
  testutil::MakeDirs(theirs + "/devices/virtual/dmi/id");
  ASSERT_EQ(chmod((theirs + "/devices/virtual/dmi/id").c_str(), 0555), 0);
  testutil::ExpectStampedFailure(
      RunTool({"deployid", "-dir", theirs}, unprivileged),
      "open " + theirs + "/devices/virtual/dmi/id/.product_uuid: permission denied");

  // The user's own store file that the user may not read may hold the
  // machine's ID: it is reported on every run and never overwritten.
  RunResult made = RunTool({"deployid", "-dir", dir_});  // creates the directories
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& d : {dir_, dir_ + "/devices", dir_ + "/devices/virtual",
                               dir_ + "/devices/virtual/dmi", dir_ + "/devices/virtual/dmi/id"}) {
    testutil::ChownToUnprivileged(d);
  }
  for (const mode_t mode : {mode_t{0200}, mode_t{0000}}) {
    WriteFile(store_file_, "3f9c1a52-5d0e-4c7b-9a64-0e2b8d7f1c30", mode);
    testutil::ChownToUnprivileged(store_file_);
    for (int run = 0; run < 2; ++run) {
      testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, unprivileged),
                                     "open " + store_file_ + ": permission denied");
    }
    EXPECT_EQ(testutil::ModeOf(store_file_), mode);
    ASSERT_EQ(chmod(store_file_.c_str(), 0600), 0);  // readable for a non-root test run
    EXPECT_EQ(ReadFile(store_file_), "3f9c1a52-5d0e-4c7b-9a64-0e2b8d7f1c30");
  }
}

TEST_F(ToolTest, FailuresNameTheDirectoryThatCouldNotBeOpened) {
  // With one descriptor to spare, the walk down to a new store fails at the
  // second directory it opens, which exists: no "mkdir". (A test wrapper
  // needs descriptors of its own.)
  if (testutil::ProgramName("deployid") == "deployid") {
    RunOptions few_files;
    few_files.open_files_limit = 4;
    const std::string top = tmp_.path().substr(0, tmp_.path().find('/', 1));
    testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, few_files),
                                   "open " + top + ": too many open files");
  } else {
    std::printf("skipped case: one descriptor to spare, which leaves none for the test wrapper\n");
  }

  // A directory of the store's path that the caller may not search is named,
  // not the store directory, nor the name looked up in it.
  ASSERT_EQ(RunTool({"deployid", "-dir", dir_}).status, 0);
  ASSERT_EQ(chmod((dir_ + "/devices/virtual").c_str(), 0), 0);  // its owner may not search it either
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, unprivileged),
                                 "open " + dir_ + "/devices/virtual: permission denied");
  ASSERT_EQ(chmod((dir_ + "/devices/virtual").c_str(), 0755), 0);
}

TEST_F(ToolTest, StoreDirectoryThatCannotBeOpenedIsStillUsed) {
  // Without read permission the directory cannot be opened for the lock;
  // creation then goes on unguarded.
  testutil::MakeDirs(dir_ + "/devices/virtual/dmi/id");
  const std::string store_dir = dir_ + "/devices/virtual/dmi/id";
  testutil::ChownToUnprivileged(store_dir);
  ASSERT_EQ(chmod(store_dir.c_str(), 0333), 0);
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  RunResult first = RunTool({"deployid", "-dir", dir_}, unprivileged);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(testutil::IsUuidV4(first.out, true)) << first.out;
  RunResult again = RunTool({"deployid", "-dir", dir_}, unprivileged);
  EXPECT_EQ(again.out, first.out);
  ASSERT_EQ(chmod(store_dir.c_str(), 0755), 0);
  EXPECT_EQ(ReadFile(store_file_) + "\n", first.out);
  EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{".product_uuid"});
}

TEST_F(ToolTest, FailureLineIsStampedWithTheLocalTime) {
  // Nine hours apart: the stamp must be the clock's time in the caller's
  // time zone, not a fixed text or the time in UTC.
  WriteFile(dir_, "a file where the store's root should be");
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  for (const char* tz : {"UTC", "Asia/Tokyo"}) {
    ASSERT_EQ(setenv("TZ", tz, 1), 0);
    tzset();
    const std::time_t before = std::time(nullptr);
    RunResult r = RunTool({"deployid", "-dir", dir_});
    const std::time_t after = std::time(nullptr);
    testutil::ExpectStampedFailure(r, "mkdir " + dir_ + ": not a directory");
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
      std::tm local{};
      char stamp[32];
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      ASSERT_NE(std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local), 0U);
      matched = r.err.compare(0, std::strlen(stamp), stamp) == 0;
    }
    EXPECT_TRUE(matched) << "TZ=" << tz << ": " << r.err;
  }
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ToolTest, FailedWriteToStdoutIsReported) {
  RunOptions full;
  full.stdout_path = "/dev/full";
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, full),
                       "write /dev/stdout: no space left on device");
  // The ID was stored all the same and is printed once output works.
  RunResult r = RunTool({"deployid", "-dir", dir_});
  EXPECT_EQ(ReadFile(store_file_) + "\n", r.out);

  testutil::ExpectStampedFailure(RunTool({"deployid"}, full), "write /dev/stdout: no space left on device");

  // A reader that has gone away ends the tool by SIGPIPE, as any Unix tool
  // in a pipeline; nothing is reported.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  RunOptions closed;
  closed.stdout_fd = pipe_fds[1];
  RunResult r2 = RunTool({"deployid", "-dir", dir_}, closed);
  close(pipe_fds[1]);
  EXPECT_EQ(r2.status, 128 + SIGPIPE);
  EXPECT_EQ(r2.err, "");
}

// What stands at path, enough to tell whether a run changed it: its type,
// and its content or link target.
std::string snapshot(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISREG(st.st_mode)) return "file holding " + ReadFile(path);
  return "type " + std::to_string(st.st_mode & S_IFMT);
}

// Leaves a Unix domain socket file at path.
void makeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (fd >= 0) close(fd);
  EXPECT_EQ(rc, 0) << path;
}

TEST_F(ToolTest, StoreFileThatHoldsNoIdIsReportedAndLeftAlone) {
  const std::string store_dir = dir_ + "/devices/virtual/dmi/id";
  // Root's files that another user aims links at.
  const std::string root_blank = tmp_ / "root-blank";
  const std::string root_secret = tmp_ / "root-secret";
  WriteFile(root_blank, "", 0644);
  WriteFile(root_secret, "root's secret line\n", 0600);
  // A link that the unprivileged user made in a directory of theirs.
  auto planted_link = [](const std::string& target) {
    return [target](const std::string& path) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      ASSERT_EQ(lchown(path.c_str(), testutil::UnprivilegedUid(), testutil::UnprivilegedGid()), 0);
    };
  };
  // Root's own link into a directory of the other user's, where that user
  // links on to root's file: every link on the way is judged.
  const std::string shared = tmp_ / "shared";
  testutil::MakeDirs(shared);
  testutil::ChownToUnprivileged(shared);
  auto chained_link = [shared, planted_link](const std::string& target) {
    return [shared, planted_link, target](const std::string& path) {
      testutil::RemoveAll(shared + "/id");
      planted_link(target)(shared + "/id");
      ASSERT_EQ(symlink((shared + "/id").c_str(), path.c_str()), 0);
    };
  };
  auto file_holding = [](const std::string& content) {
    return [content](const std::string& path) { WriteFile(path, content, 0444); };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* op;
    const char* cause;
    bool needs_root;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "open", "not a regular file", false},
      {"socket", makeSocket, "open", "not a regular file", false},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "open", "not a regular file", false},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "open", "is a directory", false},
      {"more than 64 KiB", file_holding(std::string(64 * 1024 + 1, 'a')), "read", "file too large",
       false},
      {"8 MiB", file_holding(std::string(8 << 20, 'a')), "read", "file too large", false},
      {"two lines", file_holding("id-one\nid-two\n"), "read", "control character in ID", false},
      {"NUL inside", file_holding(std::string("abc\0def", 7)), "read", "control character in ID",
       false},
      {"carriage return inside", file_holding("abc\rdef"), "read", "control character in ID",
       false},
      {"DEL", file_holding("abc\x7f"), "read", "control character in ID", false},
      {"C1 CSI sequence in UTF-8", file_holding("id\xc2\x9b" "2J"), "read",
       "control character in ID", false},
      {"raw C1 CSI byte", file_holding("\x9b" "31mid"), "read", "control character in ID", false},
      {"zero width joiner", file_holding("id\xe2\x80\x8did"), "read", "control character in ID",
       false},
      {"a hangul filler alone", file_holding("\xe3\x85\xa4\n"), "read",
       "control character in ID", false},
      {"line separator", file_holding("id\xe2\x80\xa8id"), "read", "control character in ID",
       false},
      {"right-to-left mark", file_holding("\xef\xbb\xbfid\xe2\x80\x8f"), "read",
       "control character in ID", false},
      // An unterminated override is the point of this case.
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"right-to-left override", file_holding("id\xe2\x80\xae" "di"), "read",
       "control character in ID", false},
      {"another user's link to root's blank file", planted_link(root_blank), "open",
       "symbolic link owned by another user", true},
      {"another user's link to root's one-line file", planted_link(root_secret), "open",
       "symbolic link owned by another user", true},
      {"root's link on to another user's link to root's one-line file",
       chained_link(root_secret), "open", "symbolic link owned by another user", true},
  };
  testutil::MakeDirs(store_dir);
  testutil::ChownToUnprivileged(store_dir);
  for (const Case& c : cases) {
    if (c.needs_root && !testutil::CanSwitchUser()) {
      std::printf("skipped case '%s': needs a second real user to plant a link\n", c.name);
      continue;
    }
    testutil::RemoveAll(store_file_);
    c.make(store_file_);
    const std::string before = snapshot(store_file_);
    const std::vector<std::string> names = testutil::ListDir(store_dir);
    RunResult r = RunTool({"deployid", "-dir", dir_});
    SCOPED_TRACE(c.name);
    testutil::ExpectStampedFailure(r, std::string(c.op) + " " + store_file_ + ": " + c.cause);
    EXPECT_EQ(snapshot(store_file_), before);
    EXPECT_EQ(testutil::ListDir(store_dir), names);
  }
  EXPECT_EQ(ReadFile(root_blank), "");
  EXPECT_EQ(ReadFile(root_secret), "root's secret line\n");
}

TEST_F(ToolTest, LinksOfTheCallerOrRootAreFollowed) {
  const std::string store_dir = dir_ + "/devices/virtual/dmi/id";
  const std::string target = tmp_ / "persistent/id";
  testutil::MakeDirs(store_dir);
  testutil::MakeDirs(tmp_ / "persistent");
  ASSERT_EQ(symlink(target.c_str(), store_file_.c_str()), 0);

  // To a missing file, or into a missing directory (persistent storage not
  // mounted yet): nothing is created through a link.
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}),
                                 "open " + store_file_ + ": no such file or directory");
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{".product_uuid"});
  testutil::RemoveAll(store_file_);
  ASSERT_EQ(symlink((tmp_ / "not-mounted/id").c_str(), store_file_.c_str()), 0);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}),
                                 "open " + store_file_ + ": no such file or directory");
  EXPECT_EQ(testutil::ListDir(store_dir), std::vector<std::string>{".product_uuid"});
  testutil::RemoveAll(store_file_);
  ASSERT_EQ(symlink(target.c_str(), store_file_.c_str()), 0);

  // To a file holding an ID, and to a blank one, which is filled in place
  // and loses its write bits.
  WriteFile(target, "linked-id\n", 0444);
  EXPECT_EQ(RunTool({"deployid", "-dir", dir_}).out, "linked-id\n");
  WriteFile(target, "\n", 0640);
  RunResult filled = RunTool({"deployid", "-dir", dir_});
  EXPECT_EQ(filled.status, 0) << filled.err;
  EXPECT_TRUE(testutil::IsUuidV4(filled.out, true)) << filled.out;
  EXPECT_EQ(ReadFile(target) + "\n", filled.out);
  EXPECT_EQ(testutil::ModeOf(target), 0440U);
  EXPECT_EQ(snapshot(store_file_), "link to " + target);

  // Through two links of the caller's, the second one relative.
  testutil::RemoveAll(store_file_);
  ASSERT_EQ(symlink((tmp_ / "persistent/hop").c_str(), store_file_.c_str()), 0);
  ASSERT_EQ(symlink("id", (tmp_ / "persistent/hop").c_str()), 0);
  EXPECT_EQ(RunTool({"deployid", "-dir", dir_}).out, filled.out);

  // A user's own link, in the user's own store: a user other than root
  // (not nobody, whose uid is the overflow uid and whose links are not
  // trusted in a user namespace), or, where the tests cannot switch users, the same user without
  // capabilities.
  constexpr uid_t kUser = 4242;
  const std::string user_dir = tmp_ / "user";
  const std::string user_store = user_dir + "/devices/virtual/dmi/id";
  testutil::MakeDirs(user_store);
  const std::string user_target = user_dir + "/id";
  WriteFile(user_target, "", 0644);
  ASSERT_EQ(symlink(user_target.c_str(), (user_store + "/.product_uuid").c_str()), 0);
  RunOptions user_run;
  user_run.unprivileged = !testutil::CanSwitchUser();
  if (testutil::CanSwitchUser()) {
    user_run.uid = static_cast<int>(kUser);
    for (const std::string& p : {user_dir, user_dir + "/devices", user_dir + "/devices/virtual",
                                 user_dir + "/devices/virtual/dmi", user_store, user_target,
                                 user_store + "/.product_uuid"}) {
      ASSERT_EQ(lchown(p.c_str(), kUser, kUser), 0) << p;
    }
  }
  RunResult user = RunTool({"deployid", "-dir", user_dir}, user_run);
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(ReadFile(user_target) + "\n", user.out);
}

TEST_F(ToolTest, ControlCharactersInPathsAreEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"a\rb", "a\\rb"},
      {"a\x1b[31mb", "a\\x1b[31mb"},
      {"a\x7f\x01", "a\\x7f\\x01"},
      {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
      {"a\x9b" "b", "a\\x9bb"},
      // NOLINTNEXTLINE(misc-misleading-bidirectional): an override to escape
      {"a\xe2\x80\xae" "b", R"(a\xe2\x80\xaeb)"},
      {"plain \\ and \xC3\xA9", "plain \\ and \xC3\xA9"},
  };
  for (const auto& c : cases) {
    // A file where the store's root should be makes the run fail.
    const std::string root = tmp_ / c.name;
    WriteFile(root, "x");
    testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", root}),
                                   "mkdir " + tmp_.path() + "/" + c.shown + ": not a directory");
  }
}

}  // namespace
