// One section through gpg, one call after the other, each result proven before it counts.
#include "repair/run/SectionJob.h"

#include "env/PathNames.h"
#include "env/Translate.h"
#include "env/UserFiles.h"
#include "exec/ConsoleRunner.h"
#include "repair/SecretKeys.h"

namespace cm {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// The one rule for the file a plaintext is encrypted from, in the folder "p" of the section's
// working folder, where no name (in any case) meets one of the working files. One section at a
// time and sections in groups take the same names from it.
std::string PlaintextPlace(const std::string& dir, const std::string& embedded) {
  return JoinPath(dir + "p", embedded.empty() ? "dec.tmp" : embedded);
}

// Keeps what the sender wrote for a section gpg has decrypted: gpg takes the encryption layer
// off (--unwrap), encrypts the inner packets as they are (--no-literal, not compressed again),
// and the new section must decrypt to the same plaintext, PLAINTEXT line (format, date, name)
// and signature as the old one did.
class TRewrap {
 public:
  TRewrap(TRunContext& run, const TRunRecipients& to, TSectionJob& job, int32_t codePage)
      : Run(run),
        To(to),
        Job(job),
        CodePage(codePage),
        Plain(JoinPath(job.Dir, "dec.tmp")),
        Inner(JoinPath(job.Dir, "inner.tmp")),
        Armour(JoinPath(job.Dir, "new.asc")),
        Check(JoinPath(job.Dir, "check.tmp")) {}

  void Make(const std::vector<std::string>& oldStatus) {
    // The plaintext goes back to the run's own name: an embedded name must not be one of ours.
    if (Job.DecName != Plain && !RenameFile(PathFromUtf8(Job.DecName), PathFromUtf8(Plain)).Ok())
      return Fail(Tr("the plaintext could not be moved in the working folder"));
    Job.DecName = Plain;
    // The section file made way for the output of EncryptCommandLine's call: written again.
    WriteSectionFile(Job.EncName, Job.Bytes);
    if (!Unwrap() || !Encrypt()) return;
    Prove(oldStatus);
  }

 private:
  void CleanUp() {
    for (const std::string& f : {Job.DecName, Plain, Inner, Armour, Check, Job.EncName})
      DeleteIfThere(f);
  }
  void Fail(const std::string& reason) {
    Job.Reason = reason;
    Job.Fate = TSectionFate::Failed;
    CleanUp();
  }
  // Runs one gpg call; false when the section ended with it (its fate set).
  bool Call(const std::string& cmd, const std::string& output) {
    RemoveGpgOutput(output);
    Run.Driver.ProcessPendingEvents();
    Run.Watch.Start();
    int32_t rc = 0;
    try {
      rc = RunHiddenCapture(Run.GpgCall(cmd), "", &Status, CodePage, Run.Ui, Run.GpgInput());
    } catch (const TUserError& e) {
      if (!IsDecodeError(e)) throw;
      Fail(Tr("gpg's status lines could not be read"));
      return false;
    }
    if (rc == kRunStopped || !RunSucceeded(rc)) {
      Job.Fate = rc == kRunStopped ? EndedByUs(Run, &Job.Reason) : TSectionFate::GpgMissing;
      CleanUp();
      return false;
    }
    ExitCode = rc & ~ExitCodeFlag;
    return true;
  }
  bool Unwrap() {
    if (!Call("gpg --output " + Quoted(Inner) + " --status-fd 1 --unwrap -d " + Quoted(Job.EncName),
              Inner))
      return false;
    if (ExitCode == 0 && UnwrappedInStatus(Status) && FileExists(PathFromUtf8(Inner))) return true;
    Fail(TrFormat("gpg could not take the encryption layer off (exit code %d)", ExitCode));
    return false;
  }
  bool Encrypt() {
    if (!Call("gpg --output " + Quoted(Armour) + " --status-fd 1 --no-literal -z 0 --armor -e -r " +
                  RecipientsText(Run.Input) + " " + Quoted(Inner),
              Armour))
      return false;
    if (ExitCode != 0 || !EncryptedInStatus(Status)) {
      Fail(TrFormat("gpg could not encrypt for the user ID \"%s\" (exit code %d)",
                    Run.Input.UserId.c_str(), ExitCode));
      return false;
    }
    Job.Armour =
        FileExists(PathFromUtf8(Armour)) ? ReadWorkFile(PathFromUtf8(Armour)) : std::string();
    if (!IsCompleteArmour(Job.Armour)) {
      Fail(Tr("gpg wrote no complete armour"));
      return false;
    }
    DeleteIfThere(Inner);
    return true;
  }
  // The proof: decrypted here, the new section gives what the old one gave.
  void Prove(const std::vector<std::string>& oldStatus) {
    if (!Call("gpg --output " + Quoted(Check) + " --status-fd 1 -d " + Quoted(Armour), Check))
      return;
    const int32_t rc = ExitCode == 0 ? 0 : (ExitCode | ExitCodeFlag);
    const TDecryptVerdict verdict = JudgeDecryption(Status, rc, FileSizeOrMinus1(Check));
    if (verdict.Kind != TDecryptVerdict::Decrypted)
      return Fail(TrFormat(
          "the new section could not be test-decrypted: %s",
          verdict.Reason.empty() ? Tr("decryption failed").c_str() : verdict.Reason.c_str()));
    const TSectionFacts before = SectionFacts(oldStatus), after = SectionFacts(Status);
    if (!AsAsked(Job, after.KeyIds, To)) return CleanUp();
    if (ReadWorkFile(PathFromUtf8(Check)) != ReadWorkFile(PathFromUtf8(Plain)) ||
        PlaintextFields(Status) != PlaintextFields(oldStatus) ||
        after.Signature != before.Signature || after.Signer != before.Signer)
      return Fail(Tr("the new section does not decrypt to what the old one held"));
    CleanUp();
    Job.Fate = TSectionFate::Replaced;
  }

  TRunContext& Run;
  const TRunRecipients& To;
  TSectionJob& Job;
  const int32_t CodePage;
  const std::string Plain, Inner, Armour, Check;
  std::vector<std::string> Status;
  int32_t ExitCode = 0;
};

}  // namespace

void WriteSectionFile(const std::string& name, std::string_view bytes) {
  TOutFile out;
  out.Create(PathFromUtf8(name));
  size_t from = 0;
  while (from < bytes.size()) {
    const size_t end = bytes.find_first_of("\r\n", from);
    out.Write(bytes.substr(from, end == std::string_view::npos ? end : end - from));
    out.Write(kCrLf);
    if (end == std::string_view::npos) break;
    from = end + 1;
    if (bytes[end] == '\r' && from < bytes.size() && bytes[from] == '\n') ++from;
  }
  out.Close();
}

bool MovePlaintext(TSectionJob& job, const std::string& embedded) {
  const std::string target = PlaintextPlace(job.Dir, embedded);
  if (!MakeFolder(PathFromUtf8(job.Dir + "p"), false).Ok()) return false;
  DeleteIfThere(target);
  if (!RenameFile(PathFromUtf8(job.DecName), PathFromUtf8(target)).Ok()) return false;
  job.DecName = target;
  return true;
}

bool AsAsked(TSectionJob& job, const std::vector<std::string>& keyIds, const TRunRecipients& to) {
  job.NewKeyIds = keyIds;
  if (to.AsAsked(keyIds)) return true;
  std::string ids;
  for (const std::string& id : keyIds) ids += (ids.empty() ? "" : ", ") + id;
  job.Reason = TrFormat("gpg encrypted the new section for other keys than asked (%s)",
                        ids.empty() ? "-" : ids.c_str());
  job.Fate = TSectionFate::Failed;
  return false;
}

TSectionFate EndedByUs(const TRunContext& run, std::string* reason) {
  if (!run.Watch.TimedOut) return TSectionFate::Stopped;
  *reason = TrFormat("gpg did not answer within %d seconds", run.Input.GpgTimeoutSeconds);
  return TSectionFate::Failed;
}

std::string LackedKeysHint(const TSectionJob& job, const TRunnerUi& ui) {
  if (job.Opens || job.Facts.KeyIds.empty()) return {};
  const TSecretKeyCheck check = LackedSecretKeys({job.Facts.KeyIds}, ui);
  if (check.GpgMissing || check.Missing.empty()) return {};
  return "\n\n" + NoSecretKeyText(check.Missing);
}

std::string WithPassphraseInput(std::string cmd, const std::string& passphrase) {
  if (passphrase.empty() || !cmd.starts_with("gpg ")) return cmd;
  return cmd.insert(3, " --pinentry-mode loopback --passphrase-fd 0");
}

std::string DecryptCommandLine(const std::string& encName, const std::string& decName) {
  return "gpg --output " + Quoted(decName) + " --status-fd 1 -d " + Quoted(encName);
}

std::string EncryptCommandLine(const std::string& userId, const std::string& decName,
                               const std::string& encName) {
  return "gpg --output " + Quoted(encName) + " --armor -e -r " + userId + " " + Quoted(decName);
}

void TSectionGpg::Undecryptable(TSectionJob& job, const std::string& reason,
                                int32_t exitCode) const {
  job.Reason = reason;
  if (Run.Input.CheckOnly || (Run.Input.KeepUndecryptable && exitCode < 128)) {
    job.Fate = TSectionFate::Unchanged;
    job.Kept = Run.Input.KeepUndecryptable ? TSectionOutcome::Kept : TSectionOutcome::Failed;
  } else {
    job.Fate = TSectionFate::Failed;
  }
}

// One section through the decrypt and the encrypt call, one after the other.
void TSectionGpg::Section(TSectionJob& job) {
  const std::string decrypt = BeginSection(job);
  int32_t rc = 0;
  bool nameReadable = true;
  Run.Watch.Start();
  try {
    rc = RunHiddenCapture(Run.GpgCall(decrypt), "", &StatusLines, 65001, Run.Ui, Run.GpgInput());
  } catch (const TUserError& e) {
    // gpg passes non-ASCII name bytes raw; an old Latin-1 name only costs this section its
    // name. The decryption is asked again with a decoding that accepts every byte, so that
    // its result can still be judged.
    if (!IsDecodeError(e)) throw;
    nameReadable = false;
    RemoveGpgOutput(job.DecName);
    rc = RunHiddenCapture(Run.GpgCall(decrypt), "", &StatusLines, 850, Run.Ui, Run.GpgInput());
  }
  const std::string encrypt = AfterDecrypt(job, rc, StatusLines, nameReadable);
  if (encrypt.empty()) return;
  if (Run.Input.KeepSignatures) {
    const std::vector<std::string> oldStatus = StatusLines;
    return TRewrap(Run, To, job, nameReadable ? 65001 : 850).Make(oldStatus);
  }
  Run.Driver.ProcessPendingEvents();
  Run.Watch.Start();
  AfterEncrypt(job, RunConsoleProgram(Run.GpgCall(encrypt), "", true, 0, false, nullptr, Run.Ui,
                                      Run.GpgInput()));
}

// Writes a job's section file and clears gpg's output; returns the decrypt command line.
std::string TSectionGpg::BeginSection(TSectionJob& job) {
  job.EncName = JoinPath(job.Dir, "enc.tmp");
  job.DecName = JoinPath(job.Dir, "dec.tmp");
  WriteSectionFile(job.EncName, job.Bytes);
  RemoveGpgOutput(job.DecName);
  return DecryptCommandLine(job.EncName, job.DecName);
}

// Judges the decryption; returns the encrypt command line when the section is to be encrypted
// again, or "" with the job's fate set.
std::string TSectionGpg::AfterDecrypt(TSectionJob& job, int32_t rc,
                                      const std::vector<std::string>& status, bool nameReadable) {
  if (rc == kRunStopped) return job.Fate = EndedByUs(Run, &job.Reason), std::string();
  if (!RunSucceeded(rc)) return job.Fate = TSectionFate::GpgMissing, std::string();
  job.Facts = SectionFacts(status);
  TDecryptVerdict verdict = JudgeDecryption(status, rc, FileSizeOrMinus1(job.DecName));
  job.Opens = verdict.Kind != TDecryptVerdict::Failed;
  job.Reason = verdict.Reason;
  // Nothing to gain from encrypting it again, whether or not this key ring can open it.
  if (To.Exactly(job.Facts.KeyIds)) {
    DeleteIfThere(job.DecName);
    job.Kept = TSectionOutcome::AlreadyForRecipient;
    return job.Fate = TSectionFate::Unchanged, std::string();
  }
  if (verdict.Kind == TDecryptVerdict::NotEncrypted) {
    DeleteIfThere(job.DecName);
    return job.Fate = TSectionFate::Unchanged, std::string();
  }
  if (verdict.Kind == TDecryptVerdict::Failed) {
    DeleteIfThere(job.DecName);  // a part of a plaintext is no use to anyone
    Undecryptable(job, verdict.Reason, rc & ~ExitCodeFlag);
    return std::string();
  }
  if (Run.Input.CheckOnly) {
    DeleteIfThere(job.DecName);
    return std::string();  // it would be replaced
  }
  // A name that cannot be given costs the section only its name: it is encrypted from dec.tmp.
  (void)MovePlaintext(job, nameReadable ? EmbeddedName(status) : std::string());
  RemoveGpgOutput(job.EncName);
  return EncryptCommandLine(RecipientsText(Run.Input), job.DecName, job.EncName);
}

// Judges the encryption and takes the new armour.
void TSectionGpg::AfterEncrypt(TSectionJob& job, int32_t rc) {
  DeleteIfThere(job.DecName);
  if (rc == kRunStopped) {
    job.Fate = EndedByUs(Run, &job.Reason);
  } else if (!RunSucceeded(rc)) {
    job.Fate = TSectionFate::GpgMissing;
  } else if (const int exitCode = rc & ~ExitCodeFlag; exitCode >= 128) {
    job.Reason = TrFormat("gpg ended unexpectedly (exit code %d)", exitCode);
    job.Fate = TSectionFate::Failed;
  } else if (exitCode != 0) {
    job.Reason = TrFormat("gpg could not encrypt for the user ID \"%s\" (exit code %d)",
                          Run.Input.UserId.c_str(), exitCode);
    job.Fate = TSectionFate::Failed;
  } else {
    job.Armour = FileExists(PathFromUtf8(job.EncName)) ? ReadWorkFile(PathFromUtf8(job.EncName))
                                                       : std::string();
    job.Fate = IsCompleteArmour(job.Armour) ? TSectionFate::Replaced : TSectionFate::Failed;
    if (job.Fate == TSectionFate::Failed) job.Reason = Tr("gpg wrote no complete armour");
    if (job.Fate == TSectionFate::Replaced) ProveAddressees(job);
  }
  DeleteIfThere(job.EncName);
}

// An exit code 0 and a sound armour prove nothing about whom gpg encrypted for: the new
// section's own packets name its recipients, and they must be the ones asked for.
void TSectionGpg::ProveAddressees(TSectionJob& job) {
  std::vector<std::string> keyIds;
  if (!ArmourRecipients(job.Armour, &keyIds)) {
    job.Reason = Tr("gpg cannot read the new section");
    job.Fate = TSectionFate::Failed;
    return;
  }
  (void)AsAsked(job, keyIds, To);
}

}  // namespace cm
