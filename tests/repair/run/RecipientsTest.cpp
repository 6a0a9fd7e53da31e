// Tests of how a run names its recipients to gpg and when gpg's multi-file modes may take them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/run/Recipients.h"

namespace cm {
namespace {

// Each row fills a fresh TRunInput and checks two results drawn from it. RecipientsText puts " -r
// " before each further id and adds no quoting, so an empty first id leaves the text starting with
// the separator, as in " -r a b". CanGroup turns false here for a blank, a quote, a backslash or a
// leading dash in an id, and an empty first id passes just when CheckOnly is set.
TEST(RunRecipients, TheUserIdsGoAsTypedAndGroupOnlyWhenEachIsOnePlainWord) {
  struct Case {
    const char* Name;
    std::string UserId;
    std::vector<std::string> More;
    bool CheckOnly;
    const char* Text;
    bool Groups;
  } cases[] = {
      {"one word", "new@example.org", {}, false, "new@example.org", true},
      {"further recipients",
       "new@example.org",
       {"ABCDEF01", "x@y"},
       false,
       "new@example.org -r ABCDEF01 -r x@y",
       true},
      {"a blank", "New User", {}, false, "New User", false},
      {"an option", "--output", {}, false, "--output", false},
      {"a quote", "a\"b", {}, false, "a\"b", false},
      {"a backslash further on", "a", {"b\\c"}, false, "a -r b\\c", false},
      {"none, to repair", "", {}, false, "", false},
      {"none, to check", "", {}, true, "", true},
      {"a check with a bad further one", "", {"a b"}, true, " -r a b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunInput input;
    input.UserId = c.UserId;
    input.MoreUserIds = c.More;
    input.CheckOnly = c.CheckOnly;
    EXPECT_EQ(RecipientsText(input), c.Text);
    EXPECT_EQ(CanGroup(input), c.Groups);
  }
}

}  // namespace
}  // namespace cm
