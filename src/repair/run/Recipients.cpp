// The recipients of a run, proven before the first section.
#include "repair/run/Recipients.h"

#include <algorithm>

#include "env/PathNames.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "exec/ConsoleRunner.h"
#include "repair/GpgKeys.h"
#include "repair/GpgStatus.h"
#include "repair/run/SectionJob.h"

namespace cm {
namespace {

std::string JoinedIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

}  // namespace

std::string RecipientsText(const TRunInput& input) {
  std::string ids = input.UserId;
  for (const std::string& id : input.MoreUserIds) ids += " -r " + id;
  return ids;
}

bool CanGroup(const TRunInput& input) {
  auto plain = [](const std::string& id) {
    return !id.empty() && id[0] != '-' && id.find_first_of(" \t\r\n\"'\\") == std::string::npos;
  };
  return (input.CheckOnly || plain(input.UserId)) &&
         std::all_of(input.MoreUserIds.begin(), input.MoreUserIds.end(), plain);
}

bool TRunRecipients::Exactly(const std::vector<std::string>& keyIds) const {
  return EncryptedForExactly(keyIds, KeyIds);
}

bool TRunRecipients::AsAsked(const std::vector<std::string>& keyIds) const {
  return AddressedAsAsked(keyIds, KeyIds, AddedKeyIds);
}

bool TRunRecipients::Prove() {
  const TRunInput& input = Run.Input;
  std::vector<std::string> ids;
  if (!input.CheckOnly || !input.UserId.empty()) ids.push_back(input.UserId);
  ids.insert(ids.end(), input.MoreUserIds.begin(), input.MoreUserIds.end());
  if (Run.Index.empty() || ids.empty()) return true;
  Run.Watch.Start();
  const TRecipientProof proof = ProveRecipients(ids, Run.Ui);
  if (proof.GpgMissing && Run.Watch.TimedOut)
    return Run.Refuse(TrFormat(
        "gpg did not answer within %d seconds when asked for the keys. Nothing was changed.",
        input.GpgTimeoutSeconds));
  if (proof.GpgMissing) return true;
  if (!proof.Error.empty()) return Run.Refuse(proof.Error);
  Run.Result.Recipients = proof.Keys;
  for (const TGpgKey& key : proof.Keys) {
    std::vector<std::string> keyIds = key.EncryptionKeyIds;
    keyIds.push_back(key.KeyId);
    KeyIds.push_back(std::move(keyIds));
  }
  Run.Driver.RecipientsProven(proof.Keys);
  return input.CheckOnly || ProbeAddedKeys();
}

// A gpg.conf may add a reader to every encryption (encrypt-to, hidden-encrypt-to, a group):
// gpg encrypts a few bytes for the recipients once and lists whom for. The user hears of every
// such key before the first section, and only those keys may join the recipients of a new
// section. A recipient gpg refuses (an untrusted key) refuses the run here, before anything is
// written; a gpg that fails otherwise leaves it to the sections, which then fail.
// Returns false when the run was refused.
bool TRunRecipients::ProbeAddedKeys() {
  Run.MakeWorkFolder();
  const std::string plain = JoinPath(Run.TempDir, "probe.txt"), armour = plain + ".asc";
  {
    TOutFile out;
    out.Create(PathFromUtf8(plain));
    out.Write("probe\r\n");
    out.Close();
  }
  RemoveGpgOutput(armour);
  Run.Watch.Start();
  // --batch makes gpg say in its status why it refuses a recipient, where the sections' own
  // command line would only fail at a question it cannot ask; it refuses the same recipients.
  std::vector<std::string> status;
  int32_t rc = 0;
  try {
    const std::string cmd = "gpg --output " + Quoted(armour) +
                            " --batch --status-fd 1 --armor -e -r " + RecipientsText(Run.Input) +
                            " " + Quoted(plain);
    rc = RunConsoleCapture("", cmd, "", true, false, 0, false, &status, 65001, Run.Ui);
  } catch (const TUserError&) {
    rc = ExitCodeFlag | 2;  // status that is not UTF-8 names no recipient we could match
  }
  std::vector<std::string> keyIds;
  if (rc == 0 && FileExists(PathFromUtf8(armour)))
    // An armour it cannot read names no added key: each new section's own proof reads it again.
    (void)ArmourRecipients(ReadWorkFile(PathFromUtf8(armour)), &keyIds);
  DeleteIfThere(plain);
  DeleteIfThere(armour);
  if (RefusedByProbe(rc, status)) return false;
  AddedKeyIds = KeysBeyond(keyIds, KeyIds);
  if (AddedKeyIds.empty()) return true;
  Run.Driver.Warn(
      TrFormat("gpg also encrypts for %s (set in gpg.conf): that key will open the new sections.",
               JoinedIds(AddedKeyIds).c_str()));
  return true;
}

// Refuses the run when the probe's gpg ended with an error and named the recipients it would
// not encrypt for. Returns true when it did.
bool TRunRecipients::RefusedByProbe(int32_t rc, const std::vector<std::string>& status) {
  if (rc == 0 || (rc & ExitCodeFlag) == 0) return false;
  std::vector<std::string> ids = {Run.Input.UserId};
  ids.insert(ids.end(), Run.Input.MoreUserIds.begin(), Run.Input.MoreUserIds.end());
  const std::string refusal = RefusedRecipients(status, ids, Run.Result.Recipients);
  return !refusal.empty() && !Run.Refuse(refusal);
}

}  // namespace cm
