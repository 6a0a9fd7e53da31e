// One section on its way through gpg: its working files, the decrypt and the encrypt call (or,
// keeping what the sender wrote, the unwrap, the encryption of the inner packets and the proof),
// and the judgement of what gpg handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env/UserError.h"
#include "repair/GpgStatus.h"
#include "repair/RepairRun.h"
#include "repair/run/CopyWriter.h"
#include "repair/run/Recipients.h"
#include "repair/run/RunContext.h"

namespace cm {

// What became of one section.
enum class TSectionFate { Replaced, Unchanged, GpgMissing, Failed, Stopped };

// One section on its way through gpg: its bytes, its working files, what became of it.
struct TSectionJob {
  size_t K = 0;
  std::string Bytes;
  std::string Dir;  // its working folder, ending with a delimiter
  std::string EncName, DecName;
  TArmourPlace Place;  // how its new armour takes the old one's place
  TSectionFate Fate = TSectionFate::Replaced;
  std::string Reason, Armour;
  // For the report: what gpg said, and why an unchanged section stays as it is.
  TSectionFacts Facts;
  TSectionOutcome Kept = TSectionOutcome::SignedOnly;
  bool Opens = false;                  // gpg decrypted it, or it was only signed
  std::vector<std::string> NewKeyIds;  // the new armour's recipients, as gpg lists them
  std::vector<std::string> OldStatus;  // its decryption's status lines, for a proof
};

// Returns a path in double quotes, as gpg's command lines take it.
inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Returns true when gpg's output held bytes its code page does not have (an old Latin-1 name).
inline bool IsDecodeError(const TUserError& e) { return e.System.Op == TSysOp::Decode; }

// Writes a section to the file gpg reads, every line end made CR LF (a lone CR, an LF and a
// CR LF alike): gpg takes no lone CR for a line end.
void WriteSectionFile(const std::string& name, std::string_view bytes);

// Moves a job's plaintext to the file it is encrypted from, whose name gpg embeds in the new
// section: the embedded name as EmbeddedName() reduces it, else "dec.tmp", in the folder "p" of
// the section's working folder. False when it cannot be moved (it stays).
bool MovePlaintext(TSectionJob& job, const std::string& embedded);

// True when a new section is encrypted to keyIds as asked (TRunRecipients::AsAsked); else fails
// the job, naming the keys. Sets the job's NewKeyIds either way.
bool AsAsked(TSectionJob& job, const std::vector<std::string>& keyIds, const TRunRecipients& to);

// Returns the fate of a gpg call the run ended itself: stopped on a request, failed (with
// *reason) when its time ran out.
TSectionFate EndedByUs(const TRunContext& run, std::string* reason);

// For a section that did not open because GnuPG holds none of its secret keys: a paragraph that
// names them and says how to bring them over from Thunderbird's own store; else "".
std::string LackedKeysHint(const TSectionJob& job, const TRunnerUi& ui);

// Takes sections one at a time through the single-section calls (DecryptCommandLine,
// EncryptCommandLine, or the rewrap of KeepSignatures).
class TSectionGpg {
 public:
  TSectionGpg(TRunContext& run, const TRunRecipients& to) : Run(run), To(to) {}

  // Runs job (Bytes, Dir and K set) through gpg and sets its fate, reason and facts.
  void Section(TSectionJob& job);
  // Sets the fate of a section gpg could not decrypt: the run ends, unless it is to be kept as
  // it is (and a check goes on in any case). A gpg that crashed said nothing about the section.
  void Undecryptable(TSectionJob& job, const std::string& reason, int32_t exitCode) const;
  // Drops the latest call's status lines (they name the last plaintext).
  void ForgetStatus() { StatusLines.clear(); }

 private:
  std::string BeginSection(TSectionJob& job);
  std::string AfterDecrypt(TSectionJob& job, int32_t rc, const std::vector<std::string>& status,
                           bool nameReadable);
  void AfterEncrypt(TSectionJob& job, int32_t rc);
  void ProveAddressees(TSectionJob& job);

  TRunContext& Run;
  const TRunRecipients& To;
  std::vector<std::string> StatusLines;
};

}  // namespace cm
