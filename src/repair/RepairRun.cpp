// The re-encryption run: each section through gpg decrypt and encrypt, then a safe replacement.
// The parts it drives live in run/: the working files and the replacement, one section through
// gpg, sections in groups, the copy writer, the texts and the maildir run.
#include "repair/RepairRun.h"

#include <algorithm>

#include "env/Translate.h"
#include "os/FileSys.h"
#include "os/ProcessInfo.h"
#include "repair/MimeParts.h"
#include "repair/run/CopyWriter.h"
#include "repair/run/Recipients.h"
#include "repair/run/Replacement.h"
#include "repair/run/RunContext.h"
#include "repair/run/RunTexts.h"
#include "repair/run/SectionGroups.h"
#include "repair/run/SectionJob.h"

namespace cm {
namespace {

// The most lanes the default takes, however many cores there are.
constexpr int32_t kMostDefaultJobs = 8;

// The run from the preparation to the commit: which sections go in groups and which one by one,
// and what each section's end means for the copy and the run.
class TRun final : public TGroupSink {
 public:
  TRun(const TRunInput& input, TRunDriver& driver)
      : Ctx(input, driver),
        To(Ctx),
        Gpg(Ctx, To),
        Reader(Ctx),
        Swap(Ctx),
        Copy(Ctx),
        Groups(Ctx, To, Reader, *this) {
    Ctx.Result.PartNotes = EncodedPartTexts(*input.Index);
  }

  TRunResult Execute();

  void Announce(size_t k) override;
  bool EmitGroup(TSectionGroup& group) override;

 private:
  bool Prepare();
  bool RunAll(bool* gpgFailed);
  bool RunOneByOne(size_t first, size_t end, bool* gpgFailed);
  bool CheckOneByOne(size_t first, size_t end);
  TSectionJob ReadJob(size_t k);
  bool Emit(TSectionJob& job, bool* gpgFailed);
  void Record(const TSectionJob& job, TSectionOutcome outcome);
  TRunResult Check();
  TRunResult NothingReplaced(bool gpgFailed);
  int32_t Jobs() const { return Ctx.Input.Jobs > 0 ? Ctx.Input.Jobs : DefaultJobs(); }

  TRunContext Ctx;
  TRunRecipients To;
  TSectionGpg Gpg;
  TSectionReader Reader;
  // Before the copy: its second read closes before the lock is released, and both before the
  // run's files are given up.
  TReplacement Swap;
  TCopyWriter Copy;
  TGroupRunner Groups;
  size_t Announced = SIZE_MAX;  // the section "Processing section" names now, in groups
};

// Writes a finished section to the copy: its new armour, or its old bytes when it stays as it
// is. Returns false when the run ends here (stopped, or the section failed; reported).
bool TRun::Emit(TSectionJob& job, bool* gpgFailed) {
  const TSectionSpan& s = Ctx.Index[job.K];
  switch (job.Fate) {
    case TSectionFate::Stopped:
      return Ctx.Stopped();
    case TSectionFate::Failed:
      Record(job, TSectionOutcome::Failed);
      Ctx.Files.Abandon();
      Ctx.Driver.ReportError(
          SectionFailedText(Ctx.MailFile, s, static_cast<int32_t>(job.K), job.Reason) +
          LackedKeysHint(job, Ctx.Ui));
      Ctx.Result.Outcome = TRunOutcome::SectionFailed;
      return false;
    case TSectionFate::GpgMissing:
      // Reported once; the failed section and everything after it reach the copy unchanged.
      Ctx.Driver.ReportError(Tr("Error calling GPG!"));
      *gpgFailed = true;
      Copy.Keep(job.K, job.Bytes);
      return true;
    case TSectionFate::Unchanged:
      Record(job, job.Kept);
      Copy.Keep(job.K, job.Bytes);
      return true;
    case TSectionFate::Replaced:
      Record(job, TSectionOutcome::Replaced);
      if (!Ctx.Files.Out && !Copy.StartCopy(s.BeginOffset)) return false;
      Copy.PutArmour(job.K, &job.Armour, TArmourPlace(job.Bytes));
      return true;
  }
  return true;
}

// Adds a section to the report and to the counts, with its mail's header as the copy caught it.
void TRun::Record(const TSectionJob& job, TSectionOutcome outcome) {
  const TSectionSpan& s = Ctx.Index[job.K];
  TSectionReport r = ReportOf(job, outcome, To);
  r.Header = Copy.HeaderOf(s);
  if (s.Part >= 0)
    r.Encoding = PartEncodingName(Ctx.Input.Index->Parts[static_cast<size_t>(s.Part)].Encoding);
  cm::Record(Ctx.Result, std::move(r));
}

// "Processing section: k" counts up in file order: k is the first section not yet written.
void TRun::Announce(size_t k) {
  if (Announced == k) {
    Ctx.Driver.ProcessPendingEvents();
    return;
  }
  Announced = k;
  Ctx.Driver.SetStatus(TrFormat("Processing section: %u", static_cast<unsigned>(k + 1)));
  Ctx.Driver.Progress(static_cast<int32_t>(k + 1), static_cast<int32_t>(Ctx.Index.size()));
  Ctx.Driver.ProcessPendingEvents();
}

// Writes a proven group to the copy (a check: to the report), in file order, and removes its
// folder. Returns false when the run ends here (reported).
bool TRun::EmitGroup(TSectionGroup& group) {
  for (TSectionJob& job : group.Jobs) {
    Announce(job.K);
    const TSectionSpan& s = Ctx.Index[job.K];
    const bool unchanged = job.Fate == TSectionFate::Unchanged;
    if (Ctx.Input.CheckOnly) {
      Copy.ReadHeader(s);
      Record(job, unchanged ? job.Kept : TSectionOutcome::Replaced);
      continue;
    }
    Copy.CopyUpTo(unchanged && s.Part < 0 ? s.EndOffset : s.BeginOffset, s);
    Record(job, unchanged ? job.Kept : TSectionOutcome::Replaced);
    if (unchanged) {
      Copy.PutArmour(job.K, nullptr, job.Place);
      continue;
    }
    if (!Ctx.Files.Out && !Copy.StartCopy(s.BeginOffset)) return false;
    if (s.Part < 0) Copy.SkipTo(s.EndOffset);
    Copy.PutArmour(job.K, &job.Armour, job.Place);
  }
  RemoveFolderTree(PathFromUtf8(group.Dir));
  return true;
}

// Clears the names, makes the working folder and the copy, and opens the mail file for its
// second read; false when the run ends here (reported).
bool TRun::Prepare() {
  if (!Swap.CheckNames() || !To.Prove()) return false;
  Ctx.MakeWorkFolder();

  // The section file proves the folder is writable; the copy waits for the first section that
  // is replaced.
  {
    TOutFile enc;
    enc.Create(PathFromUtf8(Ctx.EncName));
    enc.Close();
  }
  DeleteIfThere(Ctx.PlainName);

  // The file is read a second time, block by block: it must still be the one scanned.
  if (!Copy.Open()) {
    Ctx.Files.Abandon();
    return Ctx.Refuse(Tr(kChangedText));
  }
  Copy.ReserveBuffer();
  return true;
}

// A single-section job for section k, its bytes read through the copy's second read.
TSectionJob TRun::ReadJob(size_t k) {
  TSectionJob job;
  job.K = k;
  job.Dir = Ctx.TempDir;
  job.Bytes = Reader.Bytes(Copy.Reader(), Ctx.Index[k]);
  return job;
}

// The sections from `first` up to `end`, one after the other, each with a decrypt and an
// encrypt call of its own. Returns false when the run ended (stopped, or a section failed;
// Result set).
bool TRun::RunOneByOne(size_t first, size_t end, bool* gpgFailed) {
  for (int32_t k = static_cast<int32_t>(first); k < static_cast<int32_t>(end) && !*gpgFailed; ++k) {
    if (Ctx.Driver.StopRequested()) return Ctx.Stopped();
    const TSectionSpan& s = Ctx.Index[static_cast<size_t>(k)];
    // A gpg run usually ends within the runner's first 100 ms wait, so the runner would never
    // pump: without the events served here (and before the encryption) the window would neither
    // paint the status nor react for the whole run. A section a group already announced is not
    // announced twice.
    Announce(static_cast<size_t>(k));

    Copy.CopyUpTo(s.BeginOffset, s);
    TSectionJob job = ReadJob(static_cast<size_t>(k));
    if (s.Part < 0) Copy.ReadUpTo(s.EndOffset);
    Gpg.Section(job);
    if (!Emit(job, gpgFailed)) return false;
  }
  return true;
}

// Test-decrypts the sections from `first` up to `end`, one after the other, and reports each.
// Returns false when the check ended (stopped, or gpg could not be called; Result set).
bool TRun::CheckOneByOne(size_t first, size_t end) {
  for (size_t k = first; k < end; ++k) {
    if (Ctx.Driver.StopRequested()) {
      Ctx.Result.Outcome = TRunOutcome::Stopped;
      return false;
    }
    Announce(k);
    Copy.ReadHeader(Ctx.Index[k]);
    TSectionJob job = ReadJob(k);
    Gpg.Section(job);
    switch (job.Fate) {
      case TSectionFate::Stopped:
        Ctx.Result.Outcome = TRunOutcome::Stopped;
        return false;
      case TSectionFate::GpgMissing:
        return Ctx.Refuse(Tr("Error calling GPG!"));
      case TSectionFate::Failed:  // a time-out
        Record(job, Ctx.Input.KeepUndecryptable ? TSectionOutcome::Kept : TSectionOutcome::Failed);
        break;
      case TSectionFate::Unchanged:
        Record(job, job.Kept);
        break;
      case TSectionFate::Replaced:
        Record(job, TSectionOutcome::Replaced);
        break;
    }
  }
  return true;
}

// Every section, in groups side by side where they can be, one by one where a group is not
// proven (and for one job). Returns false when the run ended (Result set).
bool TRun::RunAll(bool* gpgFailed) {
  const size_t n = Ctx.Index.size();
  const bool grouping = Jobs() > 1 && n > 1 && CanGroup(Ctx.Input);
  for (size_t first = 0; first < n && !*gpgFailed;) {
    size_t resume = first, count = n - first;
    if (grouping && !Groups.RunInGroups(first, static_cast<size_t>(Jobs()), &resume, &count))
      return false;
    if (resume >= n) break;
    if (Ctx.Input.CheckOnly ? !CheckOneByOne(resume, resume + count)
                            : !RunOneByOne(resume, resume + count, gpgFailed))
      return false;
    first = resume + count;
  }
  return true;
}

// Test-decrypts every section and reports each; nothing is written but the working files in
// the private folder, removed with it.
TRunResult TRun::Check() {
  if (!To.Prove()) return Ctx.Result;
  Ctx.MakeWorkFolder();
  if (!Copy.Open()) {
    Ctx.Refuse(Tr(kChangedText));
    return Ctx.Result;
  }
  bool gpgFailed = false;
  if (!RunAll(&gpgFailed)) return Ctx.Result;
  Ctx.Driver.SetStatus(Tr("Done!"));
  Ctx.Result.BackupFile.clear();
  Ctx.Result.Outcome = TRunOutcome::Done;
  return Ctx.Result;
}

// No section was replaced: the mail file, its backup and the names beside it stay exactly as
// they were. A gpg that could not be called makes it a failure.
TRunResult TRun::NothingReplaced(bool gpgFailed) {
  Copy.Close();
  Ctx.Files.Abandon();
  Ctx.Driver.SetStatus(Tr("Nothing was changed"));
  Ctx.Result.Outcome = gpgFailed ? TRunOutcome::NotReplaced : TRunOutcome::Unchanged;
  return Ctx.Result;
}

TRunResult TRun::Execute() {
  const TRunInput& input = Ctx.Input;
  // The file that links lead to is the one repaired (and whose profile is checked); the links
  // stay as they are.
  std::filesystem::path real = RealPath(input.MailFile).Value;
  Ctx.MailFile = real.empty() ? input.MailFile : real;
  Ctx.OutName = PathFromUtf8(input.CopyName.empty() ? WorkingCopyName(Ctx.MailFile.string())
                                                    : input.CopyName);
  Swap.ChooseBackup();
  Ctx.Ui.ProcessMessages = [this] { Ctx.Driver.ProcessPendingEvents(); };
  Ctx.Ui.ShowTextWindow = [this](const std::string& title, const std::string& shown) {
    if (!shown.empty()) Ctx.Driver.ShowText(title, shown);
  };
  Ctx.Ui.StopRequested = [this] { return Ctx.Watch.Stop(); };
  // It goes into each gpg call's input pipe, which holds only so much: refused before any call.
  if (input.Passphrase.size() > kMaxPassphrase) {
    Ctx.Refuse(
        TrFormat("The passphrase is longer than gpg takes (at most %d bytes). Nothing was "
                 "changed.",
                 static_cast<int>(kMaxPassphrase)));
    return Ctx.Result;
  }
  if (input.CheckOnly) return Check();
  if (Ctx.Index.empty()) {
    // A copy would be the same bytes, and a backup would only cost the older one.
    Ctx.Driver.SetStatus(Tr("No encrypted sections: nothing to do"));
    Ctx.Result.Outcome = TRunOutcome::Unchanged;
    return Ctx.Result;
  }
  if (!Swap.TakeLock() || !Prepare()) return Ctx.Result;

  bool gpgFailed = false;
  if (!RunAll(&gpgFailed)) return Ctx.Result;
  if (!Ctx.Files.Out) return NothingReplaced(gpgFailed);
  Copy.Finish();
  Gpg.ForgetStatus();
  if (!Swap.Commit()) return Ctx.Result;

  Ctx.Result.Outcome = gpgFailed ? TRunOutcome::DoneAfterGpgError : TRunOutcome::Done;
  // "Done!" only when every section was replaced; else the counts say what was.
  Ctx.Driver.SetStatus(RunStatusText(Ctx.Result));
  return Ctx.Result;
}

}  // namespace

TRunResult RepairMailFile(const TRunInput& input, TRunDriver& driver) {
  return TRun(input, driver).Execute();
}

int32_t DefaultJobs() {
  // One lane per core this process may use (bench/limits.sh); beyond kMostDefaultJobs the
  // lanes' gpg starts cost more than they share out.
  return std::clamp<int32_t>(UsableCores(), 1, kMostDefaultJobs);
}

}  // namespace cm
