// gpg's colon key listing and the recipient proof of a run.
#include "repair/GpgKeys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "env/Translate.h"
#include "env/UserError.h"

namespace cm {
namespace {

// Turns gpg's colon listings into key records and decides from them whether typed user IDs can be
// encrypted for. ListKeys runs gpg and gives its lines to ParseKeyListing; ProveRecipients and
// KeyRingKeys both start there. The proof has to come before the encryption, and its keys keep the
// order of the typed IDs, because RefusedRecipients later pairs the two by index. KeyRingKeys
// joins a second listing, of the secret keys, by upper-case fingerprint. No state is kept between
// calls.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The listing writes ":" and control bytes of a user ID as \xHH.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test comes first, so the three bytes after the backslash exist before they are
    // read. `\x3a` gives 3 * 16 + 10 = 58, a colon; an escape that is cut short or not hex is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && Hex(s[i + 2]) >= 0 &&
        Hex(s[i + 3]) >= 0) {
      out += static_cast<char>(Hex(s[i + 2]) * 16 + Hex(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Expired, revoked, invalid, disabled (the old letter) or not valid.
bool Unusable(char validity) {
  // Letters outside this set, such as "-" for an unknown validity, do not rule a key out here.
  return std::string_view("erdin").find(validity) != std::string_view::npos;
}

// Returns the words the runner's command-line split makes of a typed user ID.
std::vector<std::string> Words(const std::string& userId) {
  // The leading "gpg" takes the program's place, so the ID is split where the real command has it,
  // and is then dropped again.
  std::vector<std::string> args = SplitCommandLine("gpg " + userId);
  args.erase(args.begin());
  return args;
}

// Expects keys that are not usable: the last choice blames the missing encryption key without
// looking at EncryptionKeyIds. ProveRecipients calls it only when none of the found keys is
// usable.
std::string Reasons(const std::vector<TGpgKey>& keys) {
  std::string out;
  for (const TGpgKey& k : keys) {
    if (!out.empty()) out += "; ";
    std::string why = k.Validity == 'e'      ? Tr("expired")
                      : k.Validity == 'r'    ? Tr("revoked")
                      : k.Disabled           ? Tr("disabled")
                      : Unusable(k.Validity) ? Tr("not valid")
                                             : Tr("no key that can encrypt");
    out += k.KeyId + " " + k.UserId + ": " + why;
  }
  return out;
}

}  // namespace

bool TGpgKey::Usable() const {
  // Disabled is tested apart from the letter because it comes from another field of the listing,
  // so a key with a good validity letter can still be disabled.
  return !Unusable(Validity) && !Disabled && !EncryptionKeyIds.empty();
}

// One pass over the lines: a pub record opens a key, and the records after it belong to that key
// until the next pub.
std::vector<TGpgKey> ParseKeyListing(const std::vector<std::string>& colonLines) {
  std::vector<TGpgKey> keys;
  // inSub tells whose fingerprint an fpr record holds, uidFirst that the key has had no uid record
  // yet, and uidGood that a usable user ID was already taken. A pub record resets all three.
  bool inSub = false, uidFirst = false, uidGood = false;
  for (const std::string& line : colonLines) {
    const std::vector<std::string_view> f = Fields(line);
    const std::string_view type = Field(f, 1);
    const char validity = Field(f, 2).empty() ? '-' : Field(f, 2)[0];
    if (type == "pub") {
      TGpgKey& key = keys.emplace_back();
      key.KeyId = std::string(Field(f, 5));
      key.Validity = validity;
      // An empty field converts to 0, which ExpiryText shows as "never".
      key.Expires = std::strtoll(std::string(Field(f, 7)).c_str(), nullptr, 10);
      key.Created = std::strtoll(std::string(Field(f, 6)).c_str(), nullptr, 10);
      key.Disabled = Field(f, 12).find('D') != std::string_view::npos;
      inSub = false;
      uidFirst = true;
      uidGood = false;
    } else if (keys.empty()) {
      continue;  // records before the first key (tru:)
    } else if (type == "sub") {
      inSub = true;
    } else if (type == "fpr" && !inSub && keys.back().Fingerprint.empty()) {
      // Subkeys have fpr records too; inSub keeps theirs from being taken for the primary key's
      // fingerprint.
      keys.back().Fingerprint = std::string(Field(f, 10));
    } else if (type == "uid") {
      const bool good = !Unusable(validity);
      // The first user ID is taken whatever its state, and the first good one replaces it. With a
      // revoked A, then good B and C, A is stored, B replaces it, and C is passed over because
      // uidGood is set.
      if (uidFirst || (good && !uidGood)) keys.back().UserId = Unescape(Field(f, 10));
      uidFirst = false;
      uidGood = uidGood || good;
      continue;
    }
    // The small "e" is the capability of this very key; a capital "E" on a pub record sums up the
    // whole key and must not count. A primary key with "scESC" is therefore left out, while its
    // subkey with "e" is added.
    if ((type == "pub" || type == "sub") && !Unusable(validity) &&
        Field(f, 12).find('e') != std::string_view::npos)
      keys.back().EncryptionKeyIds.emplace_back(Field(f, 5));
  }
  return keys;
}

std::string ExpiryText(int64_t expires) {
  if (expires <= 0) return Tr("never");
  const std::time_t t = static_cast<std::time_t>(expires);
  std::tm tm{};
#ifdef _WIN32
  // The two functions take their arguments in opposite order. Both give UTC, so the date does not
  // depend on the machine's time zone.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

std::string KeyLine(const TGpgKey& key) {
  return key.KeyId + "  " + key.UserId + "  " +
         TrFormat("(expires %s)", ExpiryText(key.Expires).c_str());
}

namespace {

// Runs the listing for the typed names (empty: the whole key ring). Returns the runner's result.
int32_t ListKeys(const std::string& typed, std::vector<TGpgKey>* keys, const TRunnerUi& ui) {
  std::vector<std::string> lines;
  std::string cmd = "gpg --batch --with-colons --fixed-list-mode --list-keys";
  if (!typed.empty()) cmd += " -- " + typed;
  const int32_t rc = RunHiddenCapture(cmd, "", &lines, 65001, ui);
  *keys = RunSucceeded(rc) ? ParseKeyListing(lines) : std::vector<TGpgKey>();
  // Handed on because an empty key list alone does not tell a name gpg does not know from a gpg
  // that could not be run; ProveRecipients reports the two differently.
  return rc;
}

}  // namespace

// Stops at the first user ID that fails. Keys then holds just the IDs before it, so GpgMissing and
// Error have to be looked at before Keys is used.
TRecipientProof ProveRecipients(const std::vector<std::string>& userIds, const TRunnerUi& ui) {
  TRecipientProof proof;
  for (const std::string& id : userIds) {
    // Listed first, in the encryption's own form, so that a gpg that cannot be started is
    // reported as the run always has; "--" keeps a typed "-..." from reading as an option.
    std::vector<TGpgKey> found;
    int32_t rc = 0;
    try {
      rc = ListKeys(id, &found, ui);
    } catch (const TUserError&) {
      found.clear();  // a listing gpg cannot give in UTF-8 names no key the run could trust
    }
    if (!RunSucceeded(rc)) {
      proof.GpgMissing = true;
      return proof;
    }
    // An unquoted ID of two words would reach gpg as two names, and the listing above would then
    // cover the keys of both.
    if (Words(id).size() != 1) {
      proof.Error = TrFormat(
          "The user ID \"%s\" is passed to gpg as typed, without quotes, and it is not one word "
          "there. Give an e-mail address, a key ID or a fingerprint. Nothing was changed.",
          id.c_str());
      return proof;
    }
    // Unusable keys do not make an ID ambiguous: an expired key beside its usable successor leaves
    // one entry here, and the ID passes.
    std::vector<TGpgKey> usable;
    for (const TGpgKey& k : found)
      if (k.Usable()) usable.push_back(k);
    if (found.empty()) {
      proof.Error =
          TrFormat("gpg knows no key for the user ID \"%s\". Nothing was changed.", id.c_str());
    } else if (usable.empty()) {
      proof.Error = TrFormat("No key of the user ID \"%s\" can encrypt (%s). Nothing was changed.",
                             id.c_str(), Reasons(found).c_str());
    } else if (usable.size() > 1) {
      std::string list;
      for (const TGpgKey& k : usable) list += (list.empty() ? "" : "; ") + k.KeyId + " " + k.UserId;
      proof.Error = TrFormat(
          "The user ID \"%s\" names %u keys (%s). Give the one to encrypt for by its "
          "fingerprint. Nothing was changed.",
          id.c_str(), static_cast<unsigned>(usable.size()), list.c_str());
    }
    if (!proof.Error.empty()) return proof;
    // Exactly one key is left at this point, so Keys[i] belongs to userIds[i].
    proof.Keys.push_back(usable.front());
  }
  return proof;
}

namespace {

// Returns gpg's reason for a refused recipient, translated (INV_RECP codes of gpg 2.2).
std::string RefusalReason(int code) {
  switch (code) {
    case 1:
      return Tr("gpg finds no such key");
    case 2:
      return Tr("the name fits more than one key");
    case 3:
      return Tr("no key that can encrypt");
    case 4:
      return Tr("revoked");
    case 5:
      return Tr("expired");
    case 13:
      return Tr("disabled");
    default:
      // A code without a text of its own is shown as its number. Code 10 does not get here, since
      // RefusalSentence answers it first.
      return TrFormat("gpg's reason code %d", code);
  }
}

// Returns the sentence for one refused recipient: its key (or the name gpg gives) and why.
std::string RefusalSentence(int code, const std::string& name, const TGpgKey* key) {
  const std::string named = key ? key->KeyId + " " + key->UserId : name;
  // An untrusted key is the common case (a key just imported): it alone needs the user's word,
  // and gpg asks for it only on a terminal the run does not have.
  if (code == 10) {
    // The fingerprint is preferred because the commands shown to the user must hit this one key;
    // without a matched key the name gpg gave has to do.
    const std::string fpr = key && !key->Fingerprint.empty() ? key->Fingerprint : name;
    return TrFormat(
        "The key %s is not trusted by your GnuPG: gpg will not encrypt for it without asking. If "
        "it is your own new key, give it ultimate trust: gpg --edit-key %s trust (5), or sign "
        "it: gpg --lsign-key %s.",
        named.c_str(), fpr.c_str(), fpr.c_str());
  }
  return TrFormat("gpg will not encrypt for the key %s (%s).", named.c_str(),
                  RefusalReason(code).c_str());
}

}  // namespace

std::string RefusedRecipients(const std::vector<std::string>& status,
                              const std::vector<std::string>& userIds,
                              const std::vector<TGpgKey>& keys) {
  static constexpr std::string_view kTag = "[GNUPG:] INV_RECP ";
  std::string out;
  for (const std::string& line : status) {
    // rfind from position 0 tests for the tag at the start of the line only.
    if (line.rfind(kTag, 0) != 0) continue;
    const std::string rest = line.substr(kTag.size());
    const size_t blank = rest.find(' ');
    // "10 ABCD" gives code 10 and the name "ABCD". Text that is no number gives 0, which ends in
    // the general reason text.
    const int code = std::atoi(rest.substr(0, blank).c_str());
    const std::string name = blank == std::string::npos ? "" : rest.substr(blank + 1);
    const TGpgKey* key = nullptr;
    // Bounded by both lists, since a proof that stopped early has fewer keys than there are user
    // IDs. The first match ends the search.
    for (size_t i = 0; i < userIds.size() && i < keys.size() && !key; ++i) {
      const std::vector<std::string> words = Words(userIds[i]);
      // Compared with the word the command line makes of the typed ID, because that is what gpg
      // was given and reports back.
      if (words.size() == 1 && words[0] == name) key = &keys[i];
    }
    out += (out.empty() ? "" : " ") + RefusalSentence(code, name, key);
  }
  return out.empty() ? out : out + " " + Tr("Nothing was changed.");
}

std::vector<TGpgKey> UsableKeys(const TRunnerUi& ui) {
  std::vector<TGpgKey> usable;
  for (const TGpgKey& k : KeyRingKeys(ui))
    if (k.Usable()) usable.push_back(k);
  return usable;
}

}  // namespace cm

namespace cm {
namespace {

std::string UpperHex(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::vector<std::string> ParseSecretFingerprints(const std::vector<std::string>& colonLines) {
  std::vector<std::string> out;
  std::string fpr;  // of the current sec record, once its fpr record is read
  bool inSec = false, wantFpr = false, secret = false;
  // Closes the current record. It can be stored only when the next primary key or the end of the
  // listing is reached, because a later subkey may be the first to show a secret part.
  auto flush = [&] {
    if (inSec && secret && !fpr.empty()) out.push_back(fpr);
    inSec = wantFpr = secret = false;
    fpr.clear();
  };
  for (const std::string& line : colonLines) {
    const std::vector<std::string_view> f = Fields(line);
    const std::string_view type = Field(f, 1);
    if (type == "sec" || type == "pub") {
      flush();
      inSec = type == "sec";
      wantFpr = inSec;
    } else if (type == "fpr" && wantFpr) {
      fpr = UpperHex(Field(f, 10));
      // The first fpr record after a sec is the primary key's; the flag goes down so that a later
      // one cannot replace it.
      wantFpr = false;
      continue;
    } else if (type == "sub" || type == "ssb") {
      wantFpr = false;  // the fpr records that follow are the subkeys'
    }
    // One present part is enough: a sec with "#" followed by an ssb without it still counts, as
    // when the primary key is kept offline. An empty field 15 counts as present.
    if (inSec && (type == "sec" || type == "ssb") && Field(f, 15) != "#") secret = true;
  }
  // The last record has no successor to close it.
  flush();
  return out;
}

void MarkSecretKeys(std::vector<TGpgKey>* keys,
                    const std::vector<std::string>& secretFingerprints) {
  for (TGpgKey& key : *keys) {
    // Only the key's side is converted here; the other side is already in upper case when it comes
    // from ParseSecretFingerprints.
    const std::string fpr = UpperHex(key.Fingerprint);
    key.HasSecret = !fpr.empty() && std::find(secretFingerprints.begin(), secretFingerprints.end(),
                                              fpr) != secretFingerprints.end();
  }
}

std::vector<TGpgKey> KeyRingKeys(const TRunnerUi& ui) {
  std::vector<TGpgKey> keys;
  std::vector<std::string> secretLines;
  try {
    ListKeys("", &keys, ui);
    // The result of ListKeys is not needed: a failed listing also leaves keys empty, and the
    // second gpg call is then spared.
    if (keys.empty()) return keys;
    // The secret listing matches by fingerprint, so the order of the two listings does not
    // matter; a failed one only leaves every key unmarked.
    const int32_t rc = RunHiddenCapture("gpg --batch --with-colons --list-secret-keys", "",
                                        &secretLines, 65001, ui);
    // An exit code other than 0 discards the lines too, so no key is marked from a listing that
    // gpg broke off.
    if (!RunSucceeded(rc) || (rc & ~ExitCodeFlag) != 0) secretLines.clear();
  } catch (const TUserError&) {
    // Empty keys mean that the first listing threw. Otherwise the second one did, and the public
    // keys are still worth returning.
    if (keys.empty()) return {};
    secretLines.clear();
  }
  MarkSecretKeys(&keys, ParseSecretFingerprints(secretLines));
  return keys;
}

std::string UnusableReason(const TGpgKey& key) {
  if (key.Usable()) return std::string();
  // The same order of reasons as in Reasons, so that both name one key alike; here the expiry date
  // is added when the listing gave one.
  if (key.Validity == 'e')
    return key.Expires > 0 ? TrFormat("expired %s", ExpiryText(key.Expires).c_str())
                           : Tr("expired");
  if (key.Validity == 'r') return Tr("revoked");
  if (key.Disabled) return Tr("disabled");
  if (Unusable(key.Validity)) return Tr("not valid");
  return Tr("no key that can encrypt");
}

std::string EncryptForQuestion(const TGpgKey& key, int64_t sections) {
  // Points into key, which outlives the formatting below.
  const char* who = key.UserId.empty() ? key.KeyId.c_str() : key.UserId.c_str();
  if (sections < 0) return TrFormat("Encrypt the sections for %s?", who);
  if (sections == 1) return TrFormat("Encrypt 1 section for %s?", who);
  return TrFormat("Encrypt %lld sections for %s?", static_cast<long long>(sections), who);
}

// The views point into the text behind line, which must outlive them. "a::b" gives "a", "" and
// "b", so empty fields keep the numbering, and an empty line gives one empty field.
std::vector<std::string_view> Fields(std::string_view line, char by) {
  std::vector<std::string_view> out;
  for (size_t from = 0;;) {
    const size_t at = line.find(by, from);
    out.push_back(line.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view Field(const std::vector<std::string_view>& f, size_t oneBased) {
  // Short records are normal in a listing, so a field past the end reads as empty and callers need
  // no length test.
  return oneBased >= 1 && oneBased <= f.size() ? f[oneBased - 1] : std::string_view();
}

}  // namespace cm
