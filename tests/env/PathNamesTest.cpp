// Tests of the path and file-name rules: JoinPath and the names Windows refuses.
#include <gtest/gtest.h>

#include "env/PathNames.h"

namespace cm {
namespace {

TEST(JoinPath, Table) {
  struct {
    std::string Folder, Name, Expected;
  } cases[] = {
      {"/t/", "x", "/t/x"}, {"/t", "x", "/t/x"}, {"", "x", "x"},
      {"/t/", "", "/t/"},   {"", "", ""},        {"/", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.Folder, c.Name), c.Expected) << c.Folder;
}

TEST(IsRefusedFileName, TrailingBlankAndDeviceWithBlank) {
  EXPECT_TRUE(IsRefusedFileName("x "));
  EXPECT_TRUE(IsRefusedFileName("nul .txt"));
  EXPECT_TRUE(IsRefusedFileName(""));
  EXPECT_FALSE(IsRefusedFileName("console.txt"));
}

}  // namespace
}  // namespace cm
