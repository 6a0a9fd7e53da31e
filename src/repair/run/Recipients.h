// Whom a run encrypts for: the user IDs as the encryption names them, the keys they are proven
// to name before the first section, and the keys gpg adds by its own configuration.
#pragma once

#include <string>
#include <vector>

#include "repair/RepairRun.h"
#include "repair/run/RunContext.h"

namespace cm {

// Returns the recipients as the encryption names them: the user ID as typed, then "-r" and each
// further one.
std::string RecipientsText(const TRunInput& input);

// True when gpg's multi-file modes may take the user IDs: each one plain word (no blank, quote
// or backslash, not read as an option), since there they stand among the file names and could
// otherwise name a file outside the private folder. A check needs no main user ID.
bool CanGroup(const TRunInput& input);

class TRunRecipients {
 public:
  explicit TRunRecipients(TRunContext& run) : Run(run) {}

  // Asks gpg whether the user IDs name keys it can encrypt for, before anything is written, and
  // (not in a check) which keys it adds to every encryption. False when the run is refused
  // (reported). A gpg that cannot be started is left to the first section, which reports it.
  bool Prove();
  // True when keyIds are exactly those of the proven recipients.
  bool Exactly(const std::vector<std::string>& keyIds) const;
  // True when a new section encrypted to keyIds is as asked: the proven recipients, and at most
  // the keys gpg adds by its configuration.
  bool AsAsked(const std::vector<std::string>& keyIds) const;
  // True once the recipients were proven: sections are then judged against them.
  bool Known() const { return !KeyIds.empty(); }
  const std::vector<std::vector<std::string>>& RecipientKeyIds() const { return KeyIds; }

 private:
  bool ProbeAddedKeys();
  bool RefusedByProbe(int32_t rc, const std::vector<std::string>& status);

  TRunContext& Run;
  // Per recipient the key IDs a section may already be encrypted to, once proven.
  std::vector<std::vector<std::string>> KeyIds;
  // The keys gpg adds to every encryption by its configuration (encrypt-to), found beforehand.
  std::vector<std::string> AddedKeyIds;
};

}  // namespace cm
