// The C interface, deployid_get: the tool's outcome for the same root, its
// buffers and arguments, the C++ settings left alone, threads, and no
// random bytes.
#include "deploy/deploy_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "deploy/deploy_id_getter.h"
#include "deploy/random_uuid.h"
#include "test_util.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

constexpr const char kStorePath[] = "/devices/virtual/dmi/id/.product_uuid";

static_assert(noexcept(deployid_get(nullptr, nullptr, 0, nullptr, 0)),
              "deployid_get is noexcept for C++ callers");

// What one call gave.
struct Outcome {
  int status = -1;
  std::string id;
  std::string message;
};

Outcome call(const char* root, size_t id_size = 64, size_t message_size = 512) {
  std::vector<char> id(id_size + 1, 'X');
  std::vector<char> message(message_size + 1, 'X');
  Outcome o;
  o.status = deployid_get(root, id.data(), id_size, message.data(), message_size);
  // Each buffer NUL-terminated within its size, and nothing written past it.
  EXPECT_EQ(id[id_size], 'X');
  EXPECT_EQ(message[message_size], 'X');
  if (id_size > 0) {
    EXPECT_NE(std::memchr(id.data(), '\0', id_size), nullptr);
    o.id = id.data();
  }
  if (message_size > 0) {
    EXPECT_NE(std::memchr(message.data(), '\0', message_size), nullptr);
    o.message = message.data();
  }
  return o;
}

// Every test runs where this machine's firmware UUID is hidden, so that the
// store is used.
class CInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is used whatever firmware this machine has.
    if (const std::string why = testutil::HideFirmwareOrWhyNot(); !why.empty()) GTEST_SKIP() << why;
    saved_ = {deploy::SYS_UUID_FILE, deploy::MY_UUID_FILE_PREFIX, deploy::MY_UUID_FILE_PATH,
              deploy::MY_UUID_FILE_NAME};
  }
  void TearDown() override {
    if (saved_.empty()) return;
    deploy::SYS_UUID_FILE = saved_[0];
    deploy::MY_UUID_FILE_PREFIX = saved_[1];
    deploy::MY_UUID_FILE_PATH = saved_[2];
    deploy::MY_UUID_FILE_NAME = saved_[3];
  }

  testutil::TempDir tmp_;
  const std::string root_ = tmp_ / "root";

 private:
  std::vector<std::string> saved_;
};

TEST_F(CInterfaceTest, GivesTheToolsIdForTheSameRoot) {
  const Outcome first = call(root_.c_str());
  ASSERT_EQ(first.status, 0) << first.message;
  EXPECT_TRUE(testutil::IsUuidV4(first.id)) << first.id;
  EXPECT_EQ(first.message, "");
  EXPECT_EQ(ReadFile(root_ + kStorePath), first.id);
  EXPECT_EQ(RunTool({"deployid", "-dir", root_}).out, first.id + "\n");
  // And the other way round: a store that the tool made.
  const std::string other = tmp_ / "other/";
  const testutil::RunResult by_tool = RunTool({"deployid", "-dir", other});
  ASSERT_EQ(by_tool.status, 0) << by_tool.err;
  EXPECT_EQ(call(other.c_str()).id + "\n", by_tool.out);
}

TEST_F(CInterfaceTest, FailureIsTheToolsLineWithoutItsStamp) {
  // A regular file where the store's root should be, under a plain name and
  // under one whose control character the line shows escaped.
  for (const std::string& root : {tmp_ / "file", tmp_ / "new\nline"}) {
    WriteFile(root, "x");
    const Outcome o = call(root.c_str());
    EXPECT_EQ(o.status, ENOTDIR);
    EXPECT_EQ(o.id, "");
    const testutil::RunResult r = RunTool({"deployid", "-dir", root});
    ASSERT_EQ(r.status, 1);
    testutil::ExpectStampedFailure(r, o.message);
    EXPECT_EQ(o.message.find('\n'), std::string::npos) << o.message;
  }
}

TEST_F(CInterfaceTest, IdBufferTooSmallGivesErange) {
  const std::string id = call(root_.c_str()).id;
  ASSERT_EQ(id.size(), 36U);

  Outcome o = call(root_.c_str(), 36);
  EXPECT_EQ(o.status, ERANGE);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.message, "the deploy ID needs 37 bytes with its NUL, more than id_size, 36");
  o = call(root_.c_str(), 0);
  EXPECT_EQ(o.status, ERANGE);
  EXPECT_EQ(call(root_.c_str(), 37).id, id);

  // A longer ID that another program stored.
  const std::string long_id(300, 'a');
  ASSERT_EQ(chmod((root_ + kStorePath).c_str(), 0644), 0);
  WriteFile(root_ + kStorePath, long_id);
  o = call(root_.c_str());
  EXPECT_EQ(o.status, ERANGE);
  EXPECT_EQ(o.message, "the deploy ID needs 301 bytes with its NUL, more than id_size, 64");
  EXPECT_EQ(call(root_.c_str(), 301).id, long_id);
}

// The message buffer never changes the outcome: its line is cut to fit and
// NUL-terminated, and a null one or one of size 0 takes none. A store held
// locked below a root of 480 bytes gives a line longer than 512 bytes.
TEST_F(CInterfaceTest, MessageBufferNeverChangesTheCode) {
  std::string locked_root = tmp_ / std::string(200, 'l');
  locked_root.append("/").append(std::string(200, 'o')).append("/").append(80 - tmp_.path().size() % 80, 'n');
  const std::string store_file = locked_root + kStorePath;
  ASSERT_EQ(call(locked_root.c_str()).status, 0);
  ASSERT_EQ(chmod(store_file.c_str(), 0644), 0);
  const testutil::HeldLock lock(store_file);
  const std::string line = call(locked_root.c_str(), 64, 4096).message;
  ASSERT_GT(line.size(), 512U) << line;
  EXPECT_EQ(line, "read " + store_file + ": locked by another process; try again");
  const std::string id = call(root_.c_str()).id;

  const struct {
    const char* name;
    const std::string& root;
    int status;
    const std::string& message;
  } cases[] = {{"a held lock, long root", locked_root, EAGAIN, line},
               {"success", root_, 0, std::string()}};
  for (const auto& c : cases) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{512}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", message_size " + std::to_string(size));
      std::vector<char> message(size + 1, 'X');
      char got_id[64];
      EXPECT_EQ(deployid_get(c.root.c_str(), got_id, sizeof got_id, message.data(), size), c.status);
      EXPECT_STREQ(got_id, c.status == 0 ? id.c_str() : "");
      // Nothing written past the size; size 0 writes nothing at all.
      EXPECT_EQ(message[size], 'X');
      if (size > 0) {
        EXPECT_EQ(message.data(), c.message.substr(0, size - 1));
      }
    }
    SCOPED_TRACE(std::string(c.name) + ", message NULL");
    char got_id[64];
    EXPECT_EQ(deployid_get(c.root.c_str(), got_id, sizeof got_id, nullptr, 512), c.status);
  }
}

TEST_F(CInterfaceTest, NullOrEmptyArgumentsGiveEinval) {
  Outcome o = call(nullptr);
  EXPECT_EQ(o.status, EINVAL);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.message, "store_root is NULL: set it to the store's root directory");
  o = call("");
  EXPECT_EQ(o.status, EINVAL);
  EXPECT_EQ(o.message, "store_root is empty: set it to the store's root directory");

  char buf[64] = "unchanged";
  EXPECT_EQ(deployid_get(root_.c_str(), nullptr, 64, buf, sizeof buf), EINVAL);
  EXPECT_STREQ(buf, "id is NULL");
  EXPECT_EQ(deployid_get(root_.c_str(), nullptr, 64, nullptr, 64), EINVAL);
  EXPECT_FALSE(Exists(root_));
}

TEST_F(CInterfaceTest, ReadsAndChangesNoCppSetting) {
  // The C++ settings point elsewhere, to a firmware file with an ID in it.
  const std::vector<std::string> settings = {tmp_ / "product_uuid", tmp_ / "cpp", "/path/", "name"};
  WriteFile(settings[0], "cpp-firmware-id\n");
  deploy::SYS_UUID_FILE = settings[0];
  deploy::MY_UUID_FILE_PREFIX = settings[1];
  deploy::MY_UUID_FILE_PATH = settings[2];
  deploy::MY_UUID_FILE_NAME = settings[3];

  const Outcome o = call(root_.c_str());
  ASSERT_EQ(o.status, 0) << o.message;
  EXPECT_EQ(ReadFile(root_ + kStorePath), o.id);
  EXPECT_EQ(std::vector<std::string>({deploy::SYS_UUID_FILE, deploy::MY_UUID_FILE_PREFIX,
                                      deploy::MY_UUID_FILE_PATH, deploy::MY_UUID_FILE_NAME}),
            settings);
  EXPECT_FALSE(Exists(settings[1]));
  EXPECT_EQ(deploy::DeployIdGetter().GetSetDeployID().first, "cpp-firmware-id");
}

TEST_F(CInterfaceTest, ThreadsCallingAtOnceGetOneId) {
  // Eight threads on one new root, released together, beside a thread that
  // uses the C++ getter with its own settings.
  deploy::SYS_UUID_FILE = tmp_ / "no-firmware";
  deploy::MY_UUID_FILE_PREFIX = tmp_ / "cpp";
  for (int round = 0; round < 20; ++round) {
    testutil::RemoveAll(root_);
    testutil::RemoveAll(tmp_ / "cpp");
    std::atomic<bool> go{false};
    std::vector<Outcome> outcomes(8);
    std::string by_cpp;
    std::vector<std::thread> threads;
    threads.reserve(outcomes.size() + 1);
    std::transform(outcomes.begin(), outcomes.end(), std::back_inserter(threads), [&](Outcome& o) {
      return std::thread([&] {
        while (!go) std::this_thread::yield();
        o = call(root_.c_str());
      });
    });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      by_cpp = deploy::DeployIdGetter().GetSetDeployID().first;
    });
    go = true;
    for (std::thread& t : threads) t.join();
    const std::string stored = ReadFile(root_ + kStorePath);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.status, 0) << o.message;
      EXPECT_EQ(o.id, stored) << "round " << round;
    }
    EXPECT_EQ(by_cpp, ReadFile(tmp_ / "cpp/devices/virtual/dmi/id/.product_uuid"));
    EXPECT_NE(by_cpp, stored);
  }
}

// A thread cancelled inside the call on a locked store: the call goes on to
// its end (the wait for the lock, EAGAIN), restores the thread's state, and
// the cancellation takes the thread at its next cancellation point; the
// process lives on.
TEST_F(CInterfaceTest, CancellingTheCallingThreadWaitsForTheCall) {
  ASSERT_EQ(call(root_.c_str()).status, 0);
  ASSERT_EQ(chmod((root_ + kStorePath).c_str(), 0644), 0);
  const testutil::HeldLock lock(root_ + kStorePath);
  const testutil::CancelledCall c = testutil::CancelDuring([this] {
    char id[64];
    return deployid_get(root_.c_str(), id, sizeof id, nullptr, 0);
  });
  EXPECT_EQ(c.result, EAGAIN);
  EXPECT_TRUE(c.enabled_after);
  EXPECT_TRUE(c.ended_by_cancel);
}

int failingRandomSource(void* /*buf*/, size_t /*len*/) { return EMFILE; }

// Without random bytes the call returns the source's errno value and the
// reason, stores nothing, and the caller's process goes on.
TEST_F(CInterfaceTest, NoRandomBytesIsAnError) {
  deploy::SetRandomSourceForTesting(failingRandomSource);
  const Outcome o = call(root_.c_str());
  deploy::SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(o.status, EMFILE);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.message, "cannot read random source: too many open files");
  EXPECT_FALSE(Exists(root_ + kStorePath));
  EXPECT_EQ(call(root_.c_str()).status, 0);
}

}  // namespace
