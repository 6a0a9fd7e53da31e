// The IMAP accounts Thunderbird lists in a profile's prefs.js.
#include <gtest/gtest.h>

#include "repair/ImapAccounts.h"

namespace cm {
namespace {

TEST(ImapAccountsTest, ListsTheAccountsOfTheAccountManagerWithTheirSecurity) {
  const char* prefs = R"(// Mozilla User Preferences
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.account.account3.server", "server3");
user_pref("mail.account.account4.server", "server4");
user_pref("mail.account.account9.server", "server9");
user_pref("mail.accountmanager.accounts", "account2,account1, account3,account4");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server2.type", "imap");
user_pref("mail.server.server2.hostname", "imap.example.org");
user_pref("mail.server.server2.userName", "alice@example.org");
user_pref("mail.server.server2.socketType", 3);
user_pref("mail.server.server2.name", "Alice \"work\" \u00e4");
user_pref("mail.server.server3.type", "imap");
user_pref("mail.server.server3.hostname", "mail.example.net");
user_pref("mail.server.server3.userName", "bob");
user_pref("mail.server.server3.port", 1143);
user_pref("mail.server.server3.socketType", 2);
user_pref("mail.server.server3.authMethod", 10);
user_pref("mail.server.server4.type", "imap");
user_pref("mail.server.server4.hostname", "old.example.net");
user_pref("mail.server.server4.userName", "carol");
user_pref("mail.server.server4.socketType", 0);
user_pref("mail.server.server9.type", "imap");
user_pref("mail.server.server9.hostname", "deleted.example.org");
user_pref("mail.server.server9.userName", "gone");
)";
  const std::vector<TImapAccount> accounts = ImapAccountsFromPrefs(prefs);
  ASSERT_EQ(accounts.size(), 3u);  // not the local folders, not the deleted account's server
  EXPECT_EQ(accounts[0].Name, "Alice \"work\" ä");
  // server2 sets no port, and with socketType 3 the result is the flag true and port 993.
  EXPECT_EQ(accounts[0].Url, (TImapUrl{true, "alice@example.org", "imap.example.org", 993, ""}));
  EXPECT_FALSE(accounts[0].OAuth2);
  EXPECT_EQ(accounts[1].Name, "bob@mail.example.net");
  // The port 1143 from the text wins over a default. socketType 2 leaves the flag false but does
  // not count as WithoutTls, which server4 gets with socketType 0.
  EXPECT_EQ(accounts[1].Url, (TImapUrl{false, "bob", "mail.example.net", 1143, ""}));
  EXPECT_TRUE(accounts[1].OAuth2);
  EXPECT_FALSE(accounts[1].WithoutTls);
  EXPECT_EQ(accounts[2].Url, (TImapUrl{false, "carol", "old.example.net", 143, ""}));
  EXPECT_TRUE(accounts[2].WithoutTls);
  // The text ends inside an open string, and the result must be an empty list, not an exception or
  // a half-read account.
  EXPECT_TRUE(ImapAccountsFromPrefs("user_pref(\"mail.accountmanager.accounts\", \"").empty());
}

}  // namespace
}  // namespace cm
