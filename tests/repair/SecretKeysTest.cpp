// gpg's secret-key listing and the status of a key import, as the key backup import reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/SecretKeys.h"

namespace cm {
namespace {

// A stub ("#": the secret part was never exported, as after --export-secret-subkeys) opens
// nothing; sec and ssb records that hold one count, in upper case.
TEST(SecretKeysTest, ListingGivesTheKeysWhoseSecretPartIsThere) {
  // The fifth field is the key ID and the fifteenth marks the secret part: "+" where it is
  // present, "#" for a stub. AAAA000000000001 is a stub, yet its subkey bbbb000000000002 is kept,
  // so a record is judged by its own mark and not by its primary key's. The last record ends
  // before any key ID and must be passed over.
  const std::vector<std::string> listing = {
      "sec:u:255:22:AAAA000000000001:1700000000:::u:::scESC:::#:::23::0:",
      "fpr:::::::::0123456789ABCDEF0123456789ABCDEFAAAA0001:",
      "uid:u::::1700000000::X::Old <old@example.org>::::::::::0:",
      "ssb:u:255:18:bbbb000000000002:1700000000::::::e:::+:::23:",
      "sec:u:255:22:CCCC000000000003:1700000000:::u:::scESC:::+:::23::0:",
      "ssb:u:255:18:DDDD000000000004:1700000000::::::e:::#:::23:",
      "pub:u:255:22:EEEE000000000005:1700000000:::u:::scESC::::::23::0:",
      "ssb:broken"};
  EXPECT_EQ(ParseSecretKeyIds(listing),
            (std::vector<std::string>{"BBBB000000000002", "CCCC000000000003"}));
}

TEST(SecretKeysTest, ImportStatusCountsTheSecretKeys) {
  const std::string fpr = "8469AC629FF863AE1DA822CE59D09D863B271B01";
  const struct {
    const char* Name;
    std::vector<std::string> Lines;
    int32_t Run;
    // The tenth, eleventh and twelfth numbers after IMPORT_RES: "1 0 0 0 1 0 0 0 0 1 0 1" gives 1
    // read, 0 new, 1 known. IMPORT_RESULT begins alike but must not be taken for it.
    int32_t Read, New, Known;
    bool There;
  } cases[] = {
      {"imported",
       {"[GNUPG:] IMPORT_OK 1 " + fpr, "[GNUPG:] IMPORT_OK 17 " + fpr,
        "[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 1 1 0 0 0 0"},
       0,
       1,
       1,
       0,
       true},
      {"there already",
       {"[GNUPG:] IMPORT_OK 16 " + fpr, "[GNUPG:] IMPORT_RES 1 0 0 0 1 0 0 0 0 1 0 1 0 0 0"},
       0,
       1,
       0,
       1,
       true},
      {"passphrase cancelled",
       {"[GNUPG:] IMPORT_OK 1 " + fpr, "[GNUPG:] IMPORT_RES 0 0 1 0 0 0 0 0 0 1 0 0 0 0 0"},
       2 | ExitCodeFlag,
       1,
       0,
       0,
       false},
      {"public keys only",
       {"[GNUPG:] IMPORT_RES 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0"},
       0,
       0,
       0,
       0,
       false},
      {"no status",
       {"[GNUPG:] IMPORT_RESULT 1 0 1 0 0 0 0 0 0 1 1 0"},
       2 | ExitCodeFlag,
       0,
       0,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TKeyImport import = ParseImportStatus(c.Lines, c.Run);
    EXPECT_EQ(import.SecretRead, c.Read);
    EXPECT_EQ(import.SecretNew, c.New);
    EXPECT_EQ(import.SecretKnown, c.Known);
    EXPECT_EQ(import.SecretKeysThere(), c.There);
    // In gpg's IMPORT_OK the flag 16 stands for a secret key: 17 is 16 + 1, a plain 1 lacks it. So
    // "imported" has two lines for fpr but one entry, and the cancelled import has none.
    EXPECT_EQ(import.SecretFingerprints.size(), c.Read > 0 && c.There ? 1u : 0u);
  }
}

}  // namespace
}  // namespace cm
