// The keys of gpg's key ring that a user ID names, read from gpg's colon listing, and the proof
// that a run's user IDs can be encrypted for before any section is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/ConsoleRunner.h"

namespace cm {

// One public key of the key ring as `gpg --with-colons --list-keys` gives it.
struct TGpgKey {
  std::string Fingerprint;  // of the primary key
  std::string KeyId;        // long key ID of the primary key (16 hex digits)
  std::string UserId;       // its first user ID that is not revoked or expired (else its first)
  int64_t Expires = 0;      // seconds since 1970 (UTC); 0 when it never expires
  int64_t Created = 0;      // seconds since 1970 (UTC) of the primary key
  char Validity = '-';      // gpg's validity letter of the primary key (u, f, m, e, r, ...)
  bool Disabled = false;
  bool HasSecret = false;  // GnuPG holds its secret key (set by MarkSecretKeys)
  // Long key IDs of the (sub)keys gpg may encrypt to now: not expired, revoked or invalid, with
  // the encryption capability.
  std::vector<std::string> EncryptionKeyIds;

  // True when gpg can encrypt for this key: the key is neither expired, revoked, invalid nor
  // disabled, and at least one of its (sub)keys can encrypt.
  bool Usable() const;
};

// The fields of a line of gpg's colon listing (or of words split at `by`), and field n counted
// from 1 as gpg's documentation does ("" past the last).
std::vector<std::string_view> Fields(std::string_view line, char by = ':');
std::string_view Field(const std::vector<std::string_view>& f, size_t oneBased);

// Reads the pub, sub, fpr and uid records of a colon listing (other records are skipped).
std::vector<TGpgKey> ParseKeyListing(const std::vector<std::string>& colonLines);

// Returns "2027-01-31" for an expiry, "never" (translated) for 0.
std::string ExpiryText(int64_t expires);

// What the key ring says about the user IDs of a run.
struct TRecipientProof {
  bool GpgMissing = false;    // gpg could not be started: the run reports that in its own way
  std::string Error;          // translated; empty when every user ID names one usable key
  std::vector<TGpgKey> Keys;  // per user ID the one usable key it names, in order
};

// Asks gpg for the keys each user ID names, exactly as the encryption will pass it (typed, not
// quoted: the user ID must come out of the command line as one word). Each must name exactly
// one usable key; an ambiguous user ID is refused, since gpg would pick one of the keys by
// itself. ui serves the window's events and stop requests while gpg runs.
TRecipientProof ProveRecipients(const std::vector<std::string>& userIds, const TRunnerUi& ui);

// Reads the INV_RECP lines of an encryption's status output (the recipients gpg would not
// encrypt for, each with gpg's reason code) and returns a translated refusal that names each
// such key, the reason and what to do; "" when gpg refused none. userIds and keys are the typed
// user IDs and the keys the proof found for them, in the same order, so that a refused user ID
// is named by its key; a recipient that is none of them (a gpg.conf group) is named as gpg gives
// it.
std::string RefusedRecipients(const std::vector<std::string>& status,
                              const std::vector<std::string>& userIds,
                              const std::vector<TGpgKey>& keys);

// Lists the keys gpg can encrypt for (the whole key ring, usable keys only, marked as
// KeyRingKeys marks them); empty when gpg cannot be run.
std::vector<TGpgKey> UsableKeys(const TRunnerUi& ui = {});

// Returns "KEYID  USER-ID  (expires 2027-01-31)" for a key (translated parts).
std::string KeyLine(const TGpgKey& key);

// Returns the primary fingerprints of the sec records of `gpg --with-colons --list-secret-keys`
// whose secret part is there, in the key or one of its subkeys: a stub ("#" in field 15) alone
// does not count.
std::vector<std::string> ParseSecretFingerprints(const std::vector<std::string>& colonLines);

// Sets HasSecret of each key whose fingerprint is among the secret ones (case does not matter).
void MarkSecretKeys(std::vector<TGpgKey>* keys, const std::vector<std::string>& secretFingerprints);

// Lists the whole key ring, usable or not, each key marked when GnuPG holds its secret key (a
// second listing, of the secret keys); empty when gpg cannot be run.
std::vector<TGpgKey> KeyRingKeys(const TRunnerUi& ui = {});

// Returns why gpg will not encrypt for a key, translated ("expired 2024-03-01", "revoked",
// "disabled", "not valid", "no key that can encrypt"); empty for a usable key.
std::string UnusableReason(const TGpgKey& key);

// Returns the question before encrypting for a picked key, translated: "Encrypt 300 sections for
// New Key <new@example.org>?"; sections < 0 when the count is not known.
std::string EncryptForQuestion(const TGpgKey& key, int64_t sections);

}  // namespace cm
