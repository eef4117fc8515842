// The getter's settings may be set from a constructor of a global object in
// a translation unit linked before the library: the object below is such
// one, and the test checks that the getter used what it set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "deploy/deploy_id_getter.h"
#include "test_util.h"

namespace {

// Set up before main: a store and a missing firmware file in a directory of
// its own.
struct EarlySettings {
  EarlySettings() {
    std::string tmpl = testutil::TempBase() + "/deployid-early.XXXXXX";
    dir = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    deploy::SYS_UUID_FILE = dir + "/no-firmware";
    deploy::MY_UUID_FILE_PREFIX = dir + "/store";
  }
  ~EarlySettings() { testutil::RemoveAll(dir); }
  std::string dir;
};
const EarlySettings g_early;

TEST(SettingsInitTest, ValuesSetByAGlobalConstructorAreUsed) {
  ASSERT_FALSE(g_early.dir.empty());
  ASSERT_EQ(deploy::MY_UUID_FILE_PREFIX, g_early.dir + "/store");
  auto [id, err] = deploy::DeployIdGetter().GetSetDeployID();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(g_early.dir + "/store/devices/virtual/dmi/id/.product_uuid"), id);
}

}  // namespace
