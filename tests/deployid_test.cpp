// The built tool end to end: real argv, stdout, stderr and exit status, real
// files in temporary directories, and a faked firmware UUID file in a private
// mount namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST_F(ToolTest, EmptyArgumentVectorPrintsHint) {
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

TEST_F(ToolTest, UnsetFirmwareUuidsFallBackToStore) {
  REQUIRE_NAMESPACE();
  for (const char* fw : {"00000000-0000-0000-0000-000000000000\n",
                         "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", " \n"}) {
    testutil::FakeFirmwareFile(fw);
    RunResult r = RunTool({"deployid", "-dir", dir_});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(testutil::IsUuidV4(r.out, true)) << fw << " gave " << r.out;
    EXPECT_EQ(ReadFile(store_file_) + "\n", r.out);
  }
}

TEST_F(ToolTest, UnreadableFirmwareGivesEachUserTheirOwnAnswer) {
  REQUIRE_NAMESPACE();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a firmware file that others cannot read";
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

TEST_F(ToolTest, StoreThatCannotBeCreatedFailsWithStampedLine) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  WriteFile(dir_ + "/devices", "not a directory");
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}),
                       "mkdir " + dir_ + "/devices: not a directory");
}

TEST_F(ToolTest, PermissionFailuresAsUnprivilegedUser) {
  RunOptions unprivileged;
  unprivileged.unprivileged = true;

  // A store root that the user may not write into.
  const std::string locked = tmp_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", locked}, unprivileged),
                       "mkdir " + locked + "/devices: permission denied");

  // The user's own store file: write-only is overwritten (keeping its mode),
  // neither readable nor writable fails to open.
  RunResult made = RunTool({"deployid", "-dir", dir_});  // creates the directories
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& d : {dir_, dir_ + "/devices", dir_ + "/devices/virtual",
                               dir_ + "/devices/virtual/dmi", dir_ + "/devices/virtual/dmi/id"}) {
    testutil::ChownToUnprivileged(d);
  }
  WriteFile(store_file_, "unreadable-id", 0200);
  testutil::ChownToUnprivileged(store_file_);
  RunResult overwritten = RunTool({"deployid", "-dir", dir_}, unprivileged);
  EXPECT_EQ(overwritten.status, 0) << overwritten.err;
  EXPECT_TRUE(testutil::IsUuidV4(overwritten.out, true)) << overwritten.out;
  EXPECT_EQ(testutil::ModeOf(store_file_), 0200U);
  ASSERT_EQ(chmod(store_file_.c_str(), 0600), 0);  // readable for a non-root test run
  EXPECT_EQ(ReadFile(store_file_) + "\n", overwritten.out);

  WriteFile(store_file_, "", 0000);
  testutil::ChownToUnprivileged(store_file_);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, unprivileged),
                       "open " + store_file_ + ": permission denied");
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

TEST_F(ToolTest, FailedWriteToStdoutIsReported) {
  RunOptions full;
  full.stdout_path = "/dev/full";
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir_}, full),
                       "write /dev/stdout: no space left on device");
  // The ID was stored all the same and is printed once output works.
  RunResult r = RunTool({"deployid", "-dir", dir_});
  EXPECT_EQ(ReadFile(store_file_) + "\n", r.out);

  testutil::ExpectStampedFailure(RunTool({"deployid"}, full), "write /dev/stdout: no space left on device");
}

}  // namespace
