// Account addresses as users type them, and IMAP's spelling of folder names.
#include <gtest/gtest.h>

#include "imap/ImapUrl.h"

namespace cm {
namespace {

struct TUrlCase {
  const char* Text;
  bool Ok;
  TImapUrl Url;
};

TEST(ImapUrlTest, ReadsWhatUsersTypeAndRefusesTheRest) {
  const TUrlCase cases[] = {
      {"imaps://alice@mail.example.org/INBOX",
       true,
       {true, "alice", "mail.example.org", 993, "INBOX"}},
      {"IMAPS://alice@mail.example.org", true, {true, "alice", "mail.example.org", 993, ""}},
      {"imap://bob@127.0.0.1:1143/Archiv/2019/",
       true,
       {false, "bob", "127.0.0.1", 1143, "Archiv/2019"}},
      // A user name that is a mail address: the last "@" ends it, escaped or not.
      {"imaps://alice@example.org@imap.example.org/",
       true,
       {true, "alice@example.org", "imap.example.org", 993, ""}},
      {"imaps://alice%40example.org@[::1]:9993/Entw%C3%BCrfe",
       true,
       {true, "alice@example.org", "::1", 9993, "Entwürfe"}},
      {"imaps://mail.example.org/INBOX", false, {}},
      {"imaps://alice:secret@mail.example.org/INBOX", false, {}},
      {"imaps://alice@/INBOX", false, {}},
      {"imaps://alice@host:0/", false, {}},
      {"imaps://alice@host:65536/", false, {}},
      {"imaps://alice@host:/", false, {}},
      {"imaps://alice@host:99x/", false, {}},
      {"imaps://alice@ho st/", false, {}},
      // An IMAP command must never carry a line end: no folder may smuggle one in.
      {"imaps://alice@host/INBOX%0D%0Aa1 DELETE INBOX", false, {}},
      {"imaps://al%0Aice@host/INBOX", false, {}},
      {"imaps://alice@host/bad%zz", false, {}},
      {"https://alice@host/INBOX", false, {}},
  };
  for (const TUrlCase& c : cases) {
    std::string error;
    const std::optional<TImapUrl> url = ParseImapUrl(c.Text, &error);
    ASSERT_EQ(url.has_value(), c.Ok) << c.Text << ": " << error;
    if (c.Ok) {
      EXPECT_EQ(*url, c.Url) << c.Text;
    } else {
      EXPECT_FALSE(error.empty()) << c.Text;
    }
  }
}

TEST(ImapUrlTest, ShowsAnAddressWithoutItsDefaultPort) {
  EXPECT_EQ(ImapUrlText({true, "alice", "host", 993, "INBOX"}), "imaps://alice@host/INBOX");
  EXPECT_EQ(ImapUrlText({false, "a", "::1", 1143, ""}), "imap://a@[::1]:1143/");
  EXPECT_TRUE(LooksLikeImapUrl("imaps://x"));
  EXPECT_TRUE(LooksLikeImapUrl("Imap://x"));
  EXPECT_FALSE(LooksLikeImapUrl("/home/alice/imaps://x"));
}

TEST(ImapUrlTest, FolderNamesGoBothWaysThroughModifiedUtf7) {
  const std::pair<const char*, const char*> cases[] = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"台北", "&U,BTFw-"},
      {"Gesendete Objekte/2019 😀", "Gesendete Objekte/2019 &2D3eAA-"},
  };
  for (const auto& [utf8, imap] : cases) {
    EXPECT_EQ(FolderToImap(utf8), imap) << utf8;
    EXPECT_EQ(FolderFromImap(imap), utf8) << imap;
  }
  // A broken run is shown as the server wrote it, never dropped.
  EXPECT_EQ(FolderFromImap("A&B!-c"), "A&B!-c");
  EXPECT_EQ(FolderFromImap("open&AP"), "open&AP");
}

}  // namespace
}  // namespace cm
