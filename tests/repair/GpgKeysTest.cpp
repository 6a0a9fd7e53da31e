// gpg's colon key listing as the recipient proof reads it.
#include <gtest/gtest.h>

#include "repair/GpgKeys.h"

namespace cm {
namespace {

// A listing of gpg 2.2 with a good key (encryption subkey), a revoked one, a disabled one whose
// user ID holds an escaped colon, and an expired one.
const std::vector<std::string> kListing = {
    "tru::1:1797932958:0:3:1:5",
    "pub:u:255:22:805E9812F1B8982F:1797932936:::u:::cEC:::::ed25519:::0:",
    "fpr:::::::::5AAC8A25A049AEB8A0F1A042805E9812F1B8982F:",
    "uid:r::::1797932936::6BAD::Ann Old <ann@old.example>::::::::::0:",
    "uid:u::::1797932936::6BAE::Ann <ann@example.org>::::::::::0:",
    "sub:e:255:18:1111111111111111:1797932938:1797932939::::::e:::::cv25519::",
    "fpr:::::::::AAAA1111111111111111111111111111111111111:",
    "sub:u:255:18:C268A8D7F6561549:1797932938::::::e:::::cv25519::",
    "fpr:::::::::320C3DBEBF9474912B452BE0C268A8D7F6561549:",
    "pub:r:2048:1:EC62361CDEBB6F67:1797932940:::-:::sc::::::23::0:",
    "fpr:::::::::50B97DB9236FD0C928E70BC4EC62361CDEBB6F67:",
    "uid:r::::1797932940::FB9B::Rev <rev@example.org>::::::::::0:",
    "pub:u:255:22:EDBDF1C692FC8AC3:1797932942:::u:::escESCD:::::ed25519:::0:",
    "fpr:::::::::BC5CE801D9D2221DCADB3B57EDBDF1C692FC8AC3:",
    "uid:u::::1797932942::85C5::Dis\\x3a <dis@example.org>::::::::::0:",
    "pub:e:255:22:F18F590E01F5FAB2:1797932951:1797932953::u:::sc:::::ed25519:::0:",
    "fpr:::::::::6357D162CDC0977DE00DAFC5F18F590E01F5FAB2:",
    "uid:e::::1797932951::943D::Exp <exp@example.org>::::::::::0:",
    "sub:e:255:18:CEF8E538895767E6:1797932953:1797932955:::::e:::::cv25519::",
};

// A pub record opens a key, and the fpr, uid and sub records after it belong to that key until the
// next pub. The four pub records of the listing must therefore give four keys in the same order,
// which is the order of the table.
TEST(GpgKeysTest, ListingGivesEachKeyWithWhatMakesItUsable) {
  const std::vector<TGpgKey> keys = ParseKeyListing(kListing);
  // A fatal check, because the code below indexes keys and the table by position.
  ASSERT_EQ(keys.size(), 4u);
  struct TWant {
    const char *Fpr, *KeyId, *UserId;
    std::vector<std::string> EncryptionKeyIds;
    bool Usable;
  } const want[] = {
      // The revoked first user ID gives way to the good one; the expired subkey is no target.
      {"5AAC8A25A049AEB8A0F1A042805E9812F1B8982F",
       "805E9812F1B8982F",
       "Ann <ann@example.org>",
       {"C268A8D7F6561549"},
       true},
      {"50B97DB9236FD0C928E70BC4EC62361CDEBB6F67",
       "EC62361CDEBB6F67",
       "Rev <rev@example.org>",
       {},
       false},
      // Disabled: its key could encrypt, but gpg will not use it.
      {"BC5CE801D9D2221DCADB3B57EDBDF1C692FC8AC3",
       "EDBDF1C692FC8AC3",
       "Dis: <dis@example.org>",
       {"EDBDF1C692FC8AC3"},
       false},
      {"6357D162CDC0977DE00DAFC5F18F590E01F5FAB2",
       "F18F590E01F5FAB2",
       "Exp <exp@example.org>",
       {},
       false},
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(want[i].KeyId);
    // The fpr record right after pub is the one that counts. The first key is followed by three of
    // them, and the later two describe its subkeys.
    EXPECT_EQ(keys[i].Fingerprint, want[i].Fpr);
    EXPECT_EQ(keys[i].KeyId, want[i].KeyId);
    // A revoked user ID is passed over when a good one follows, yet Rev and Exp keep theirs
    // although those are marked r and e, as nothing better is there. The listing's \x3a reaches
    // the parser as four characters and must come out as a colon.
    EXPECT_EQ(keys[i].UserId, want[i].UserId);
    // The small letters in the capability field speak for the record itself, the capitals for the
    // key as a whole. So cEC adds nothing for the first primary key and its valid subkey supplies
    // the ID, while the small e in escESCD makes the third primary key its own target.
    EXPECT_EQ(keys[i].EncryptionKeyIds, want[i].EncryptionKeyIds);
    // The three unusable keys fail for different causes: validity r, the capital D among the
    // capabilities, and validity e.
    EXPECT_EQ(keys[i].Usable(), want[i].Usable);
  }
  EXPECT_EQ(keys[3].Expires, 1797932953);
  // The number is 09:49:13 UTC on that day. Zero stands for a key without an expiry date and gives
  // a word instead of 1970-01-01.
  EXPECT_EQ(ExpiryText(1797932953), "2026-12-22");
  EXPECT_EQ(ExpiryText(0), "never");
}

// What the prompt shows of each key of the listing: its creation date, and why gpg will not
// encrypt for it.
TEST(GpgKeysTest, EachKeyGivesItsCreationDateAndWhyItCannotBeUsed) {
  const std::vector<TGpgKey> keys = ParseKeyListing(kListing);
  ASSERT_EQ(keys.size(), 4u);
  const struct {
    const char* Created;
    const char* Reason;
  } want[] = {{"2026-12-22", ""},
              {"2026-12-22", "revoked"},
              {"2026-12-22", "disabled"},
              {"2026-12-22", "expired 2026-12-22"}};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].KeyId);
    // ExpiryText serves for creation dates as well, since it formats a number of seconds without
    // caring which field it came from.
    EXPECT_EQ(ExpiryText(keys[i].Created), want[i].Created);
    EXPECT_EQ(UnusableReason(keys[i]), want[i].Reason);
  }
  EXPECT_EQ(keys[0].Created, 1797932936);
  // Creation and expiry of this key lie two seconds apart and print as the same date, so the raw
  // number is what tells the two fields apart.
  EXPECT_EQ(keys[3].Created, 1797932951);

  // Starts from a copy of the usable key and spoils it step by step without undoing the step
  // before. With no encryption key left and validity i, the answer is "not valid", so a bad
  // validity outranks a missing encryption key. An expired key without a date gives the bare word.
  TGpgKey key = keys[0];
  key.EncryptionKeyIds.clear();
  EXPECT_EQ(UnusableReason(key), "no key that can encrypt");
  key.Validity = 'i';
  EXPECT_EQ(UnusableReason(key), "not valid");
  key.Validity = 'e';
  key.Expires = 0;
  EXPECT_EQ(UnusableReason(key), "expired");
}

// Stubs do not count; a stub primary key with a real decryption subkey does. Subkey fingerprints
// are never taken for the key's own.
TEST(GpgKeysTest, SecretListingMarksTheKeysByFingerprint) {
  // Field 15 tells whether the secret part is there: + for present, # for a stub. The first key
  // has + throughout, the second has # on the primary key but + on its subkey, and the third has #
  // on both, so the first two are to be returned.
  const std::vector<std::string> listing = {
      "sec:u:255:22:AAAA000000000001:1700000000:::u:::scESC:::+:::23::0:",
      "fpr:::::::::aaaa00000000000000000000000000000000aaa1:",
      "uid:u::::1700000000::X::Full <full@example.org>::::::::::0:",
      "ssb:u:255:18:AAAA0000000000S1:1700000000::::::e:::+:::23:",
      "fpr:::::::::5555000000000000000000000000000000005551:",
      "sec:u:255:22:BBBB000000000002:1700000000:::u:::scESC:::#:::23::0:",
      "fpr:::::::::BBBB00000000000000000000000000000000BBB2:",
      "ssb:u:255:18:BBBB0000000000S2:1700000000::::::e:::+:::23:",
      "fpr:::::::::5555000000000000000000000000000000005552:",
      "sec:u:255:22:CCCC000000000003:1700000000:::u:::scESC:::#:::23::0:",
      "fpr:::::::::CCCC00000000000000000000000000000000CCC3:",
      "ssb:u:255:18:CCCC0000000000S3:1700000000::::::e:::#:::23:",
      "fpr:::::::::5555000000000000000000000000000000005553:",
  };
  const std::vector<std::string> secret = ParseSecretFingerprints(listing);
  // The first fingerprint is listed in small letters and comes back in capitals, so the result has
  // one spelling to compare with.
  EXPECT_EQ(secret, (std::vector<std::string>{"AAAA00000000000000000000000000000000AAA1",
                                              "BBBB00000000000000000000000000000000BBB2"}));

  std::vector<TGpgKey> keys(4);
  keys[0].Fingerprint = "AAAA00000000000000000000000000000000AAA1";
  keys[1].Fingerprint = "bbbb00000000000000000000000000000000bbb2";
  keys[2].Fingerprint = "CCCC00000000000000000000000000000000CCC3";
  keys[3].HasSecret = true;  // no fingerprint: never marked, whatever it held before
  // Sets the flag of every key anew rather than adding marks. The second key's small letters still
  // match, so the comparison leaves case aside.
  MarkSecretKeys(&keys, secret);
  EXPECT_TRUE(keys[0].HasSecret);
  EXPECT_TRUE(keys[1].HasSecret);
  EXPECT_FALSE(keys[2].HasSecret);
  EXPECT_FALSE(keys[3].HasSecret);
}

TEST(GpgKeysTest, TheQuestionNamesTheKeyAndTheCount) {
  TGpgKey key;
  key.KeyId = "C268A8D7F6561549";
  key.UserId = "New Key <new@example.org>";
  EXPECT_EQ(EncryptForQuestion(key, 300), "Encrypt 300 sections for New Key <new@example.org>?");
  EXPECT_EQ(EncryptForQuestion(key, 1), "Encrypt 1 section for New Key <new@example.org>?");
  // A count of -1 means the number of sections is not known, and the question then leaves it out.
  EXPECT_EQ(EncryptForQuestion(key, -1), "Encrypt the sections for New Key <new@example.org>?");
  key.UserId.clear();
  EXPECT_EQ(EncryptForQuestion(key, -1), "Encrypt the sections for C268A8D7F6561549?");
}

TEST(GpgKeysTest, BrokenLinesAreSkipped) {
  // The uid and sub lines have no pub before them, so there is no key to attach them to and they
  // are dropped.
  EXPECT_TRUE(ParseKeyListing({"", "uid:u::::::::Lost::", "sub:u:::", "garbage"}).empty());
  // A pub line that stops after its validity still opens a key, with the absent fields left empty.
  // Validity u alone does not make it usable, as it has no encryption key.
  const auto keys = ParseKeyListing({"pub:u", "uid"});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].Usable());
}

// The recipients gpg refused in an encryption's status, named by the key the proof found for
// the typed user ID (quotes and all), or as gpg gives them when no user ID matches.
TEST(GpgKeysTest, RefusedRecipientsNameTheKeyAndWhatToDo) {
  TGpgKey ann;
  ann.KeyId = "805E9812F1B8982F";
  ann.Fingerprint = "5AAC8A25A049AEB8A0F1A042805E9812F1B8982F";
  ann.UserId = "Ann <ann@example.org>";
  const std::string annUntrusted =
      "The key 805E9812F1B8982F Ann <ann@example.org> is not trusted by your GnuPG: gpg will not "
      "encrypt for it without asking. If it is your own new key, give it ultimate trust: gpg "
      "--edit-key 5AAC8A25A049AEB8A0F1A042805E9812F1B8982F trust (5), or sign it: gpg "
      "--lsign-key 5AAC8A25A049AEB8A0F1A042805E9812F1B8982F.";
  const struct {
    const char* Name;
    std::vector<std::string> Status;
    // What the user typed, in the order of the keys in the rows that find a match: bob first, then
    // ann. A name in quotes has to match the bare address in the status line.
    std::vector<std::string> UserIds;
    std::string Text;
  } cases[] = {
      {"untrusted, typed in quotes",
       {"[GNUPG:] KEY_CONSIDERED 5AAC8A25A049AEB8A0F1A042805E9812F1B8982F 0",
        "[GNUPG:] INV_RECP 10 ann@example.org", "[GNUPG:] FAILURE encrypt 53"},
       {"bob@example.org", "\"ann@example.org\""},
       annUntrusted + " Nothing was changed."},
      {"a group member and an expired key",
       {"[GNUPG:] INV_RECP 10 CAFE0000CAFE0000", "[GNUPG:] INV_RECP 5 ann@example.org"},
       {"bob@example.org", "ann@example.org"},
       "The key CAFE0000CAFE0000 is not trusted by your GnuPG: gpg will not encrypt for it "
       "without asking. If it is your own new key, give it ultimate trust: gpg --edit-key "
       "CAFE0000CAFE0000 trust (5), or sign it: gpg --lsign-key CAFE0000CAFE0000. gpg will not "
       "encrypt for the key 805E9812F1B8982F Ann <ann@example.org> (expired). Nothing was "
       "changed."},
      {"an unknown reason",
       {"[GNUPG:] INV_RECP 99 x@example.org"},
       {"ann@example.org"},
       "gpg will not encrypt for the key x@example.org (gpg's reason code 99). Nothing was "
       "changed."},
      {"nothing refused",
       {"[GNUPG:] FAILURE encrypt 53", "[GNUPG:] INV_SGNR 9 x"},
       {"ann@example.org"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Bob comes first with an ID of his own, so an answer that took the wrong position would name
    // 1111222233334444.
    TGpgKey bob;
    bob.KeyId = "1111222233334444";
    const std::vector<TGpgKey> keys = {bob, ann};
    // Each INV_RECP line gives one passage and the closing sentence follows once, after the last.
    // Other lines add nothing: FAILURE names no recipient and INV_SGNR is about a signer, so
    // without an INV_RECP line the text is empty.
    EXPECT_EQ(RefusedRecipients(c.Status, c.UserIds, keys), c.Text);
  }
}
}  // namespace
}  // namespace cm
