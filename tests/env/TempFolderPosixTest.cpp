// Tests of the run's temporary folder on POSIX: a private folder of the user, never a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestEnv.h"
#include "TestFiles.h"
#include "env/SpecialFolders.h"

namespace cm {
namespace {

TEST(TempFolder, PrivateFolderOfTheUser) {
  test::TScratchDir scratch;
  test::TPrivateTemp temp(scratch / "t");
  std::string dir = TempFolder();
  EXPECT_EQ(dir, scratch / "t" + "/cryptmend-" + std::to_string(geteuid()) + "/");
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in its place is refused, not followed.
  rmdir(dir.c_str());
  ASSERT_EQ(symlink("/tmp", dir.substr(0, dir.size() - 1).c_str()), 0);
  EXPECT_EQ(TempFolder(), "");
  // A wide-open folder of ours is closed down to 0700.
  unlink(dir.substr(0, dir.size() - 1).c_str());
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  EXPECT_EQ(TempFolder(), dir);
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace cm
