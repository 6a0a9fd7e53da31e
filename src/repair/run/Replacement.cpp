// The mail file's replacement, step by step so that every failure leaves it and its older
// backups as they were.
#include "repair/run/Replacement.h"

#include <chrono>
#include <thread>
#include <vector>

#include "env/Translate.h"
#include "env/UserFiles.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

// How long the replacement waits for a mail delivery program that holds the mail file's locks.
constexpr int kDeliveryWaitMs = 5000;

TUserError CannotReplace(const std::filesystem::path& mailFile, const TSysError& e) {
  return TUserError("Cannot replace the mail file \"%s\". %s", mailFile.string(),
                    SystemIoError(e).Text());
}

TUserError CannotBackUp(const std::filesystem::path& backup, const TSysError& e) {
  return TUserError("Cannot make the backup \"%s\". %s", backup.string(), SystemIoError(e).Text());
}

}  // namespace

void TReplacement::ChooseBackup() {
  const std::string bak = FreeBackupName(
      Run.Input.BackupFile.empty() ? BackupName(Run.MailFile.string()) : Run.Input.BackupFile);
  BakName = PathFromUtf8(bak);
  NewBak = PathFromUtf8(bak + ".new");
  Run.Result.BackupFile = bak;
}

// Thunderbird keeps appending to the file it holds open, and a second run would write the same
// copy: either refuses the run.
bool TReplacement::TakeLock() {
  const std::filesystem::path& mailFile = Run.MailFile;
  // Read-only is how a user keeps a mail file as it is, and the rename over it would not ask.
  if (!Run.Input.AllowReadOnly && IsReadOnlyFile(mailFile).Value)
    return Run.Refuse(TrFormat(
        "\"%s\" is read-only. Nothing was changed; make it writable, or pass --allow-read-only "
        "to repair it all the same.",
        mailFile.string().c_str()));
  if (ProfileInUse(mailFile))
    return Run.Refuse(
        Tr("The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
           "first, then repair the mail file."));
  Lock = std::make_unique<TRunLock>();
  // A run that was just killed while it started gpg can hold the lock for a moment longer
  // (the half-started child has a copy of its descriptors until it runs gpg): ask again for up
  // to a second before calling the file busy.
  TSysError e = Lock->TryLock(mailFile);
  for (int i = 0; i < 20 && e.Busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e = Lock->TryLock(mailFile);
  }
  if (e.Busy())
    return Run.Refuse(
        Tr("The mail file is being repaired already (in another window or program). Wait "
           "until that repair has ended."));
  if (!e.Ok())
    throw TUserError("Cannot open file \"%s\". %s", mailFile.string(), SystemIoError(e).Text());
  return true;
}

// The copy and the new backup are always made new, so whatever holds their names is checked
// before gpg runs at all. A backup left half-made by a run that was killed is finished or
// dropped first.
bool TReplacement::CheckNames() {
  // Chosen again under the lock: a run that held it a moment ago may have made a backup.
  ChooseBackup();
  const TSysResult<TNameInfo> newBak = GetNameInfo(NewBak);
  if (newBak.Ok() && newBak.Value.Kind == TNameKind::File) {
    if (SameFile(NewBak, Run.MailFile)) {
      // The mail file itself: the replacement never happened. Dropping the second name
      // changes the file's change time, which must not read as new mail later.
      TFileStamp before;
      const bool unchanged = GetFileStamp(Run.MailFile, &before).Ok() && before == Run.Expected;
      // Left there, the name would make the backup's link fail at the commit: said now.
      if (!DeleteFileIfExists(NewBak).Ok())
        throw TUserError("Cannot delete the working file \"%s\".", NewBak.string());
      if (unchanged && !GetFileStamp(Run.MailFile, &Run.Expected).Ok()) Run.Expected = TFileStamp();
    } else if (!FinishInterruptedSwap()) {
      return false;
    }
  }
  auto inTheWay = [this](const std::filesystem::path& name) {
    return Run.Refuse(
        TrFormat("\"%s\" is in the way: a link, a folder or a file that an earlier "
                 "repair did not leave. Nothing was changed; move it elsewhere and "
                 "repeat the repair.",
                 name.string().c_str()));
  };
  // A copy of the old content cut short by a kill is ours and of no use.
  for (const std::filesystem::path& name : {Run.OutName, NewBak, PartName(NewBak)}) {
    const TNameState state = ClearLeftoverFile(name);
    if (state == TNameState::TooLong)
      return Run.Refuse(
          TrFormat("\"%s\" cannot be made: its name is too long for the file system. "
                   "Nothing was changed; give the mail file a shorter name and repeat "
                   "the repair.",
                   name.string().c_str()));
    if (state == TNameState::Blocked) return inTheWay(name);
  }
  // The backup's name was chosen free of earlier backups (FreeBackupName): a file or folder
  // there now, or a name that cannot be looked at, is never replaced.
  const TSysResult<TNameInfo> bak = GetNameInfo(BakName);
  if (bak.Ok() && bak.Value.Kind != TNameKind::Link) return inTheWay(BakName);
  if (!bak.Ok() && KindOfSystemCode(bak.Error.Code) != TSysCodeKind::NotFound)
    throw CannotBackUp(BakName, bak.Error);
  return true;
}

// A file under the backup's working name that is not the mail file itself was left by a run
// killed during the replacement, or by someone else. It becomes the backup only when its
// content proves it the old mail file; the replacement is then finished and the run stops
// there, so that a rerun never repairs before the original is safe. A complete copy of the
// mail file made before the replacement is dropped; anything else is left alone. Returns false
// when the run ends here (reported).
bool TReplacement::FinishInterruptedSwap() {
  if (FileSizeOrMinus1(NewBak.string()) == 0) return true;  // nothing to lose: cleared as ever
  switch (CompareLeftover(NewBak, Run.MailFile)) {
    case TLeftover::CopyOfMailFile:
      if (const TSysError e = DeleteFileIfExists(NewBak); !e.Ok())
        throw TUserError("Cannot delete the working file \"%s\".", NewBak.string());
      return true;
    case TLeftover::OldMailFile:
      if (const TSysError e = RenameFile(NewBak, BakName); !e.Ok()) throw CannotBackUp(BakName, e);
      return Run.Refuse(TrFormat(
          "An interrupted repair of \"%s\" was finished: its old content is now kept as "
          "\"%s\". Nothing else was changed; repeat the repair if sections are left to do.",
          Run.MailFile.string().c_str(), BakName.string().c_str()));
    case TLeftover::Unknown:
      break;
  }
  return Run.Refuse(
      TrFormat("\"%s\" is in the way: a file that an earlier repair did not leave. Nothing was "
               "changed; move it elsewhere and repeat the repair.",
               NewBak.string().c_str()));
}

// Puts the copy in place of the mail file. At every step a failure leaves the mail file and
// the earlier backups as they were: the old content gets the backup's working name before the
// copy takes the mail file's name, and the backup's own (free) name only after that.
bool TReplacement::Commit() {
  const TAttributeCopy kept = CloseCopy();
  TSwapHold hold;
  if (!HoldMailFile(hold) || !Swap(hold)) return false;
  const std::vector<std::string> notes = AttributeNotes(kept, Run.MailFile.string());
  Run.Result.Notes.insert(Run.Result.Notes.end(), notes.begin(), notes.end());
  return true;
}

// Makes the copy durable with the mail file's attributes, closes it and removes the working
// folder; returns what the copy could keep of the mail file.
TAttributeCopy TReplacement::CloseCopy() {
  TOutFile& out = *Run.Files.Out;
  // Every byte first: a write would clear the set-ID bits and capabilities just given.
  out.Flush(false);
  const TAttributeCopy kept = out.CopyAttributesFrom(Run.MailFile);
  if (!kept.Error.Ok()) throw CannotReplace(Run.MailFile, kept.Error);
  out.Flush(true);
  out.Close();
  RemoveFolderTree(Run.Files.WorkDir);
  // What would not go now is tried again when the run's files are given up.
  if (!GetNameInfo(Run.Files.WorkDir).Ok()) Run.Files.WorkDir.clear();
  return kept;
}

// Holds the mail file against deliveries for the swap, once it is still the one scanned; false
// when it is kept as it is (reported).
bool TReplacement::HoldMailFile(TSwapHold& hold) {
  // Our own lock goes first: closing its descriptor would also drop the fcntl lock taken next,
  // and Windows refuses to rename over a file that a handle holds. A second run that takes it
  // from now on finds the file changed.
  Lock->Release();
  // Mail delivery programs that honour the usual locks wait until the replacement is done.
  if (const TSysError e = hold.Take(Run.MailFile, !Run.Input.MaildirMessage, kDeliveryWaitMs);
      !e.Ok()) {
    Run.Files.Abandon();
    if (e.Busy())
      return Run.Refuse(TrFormat(
          "\"%s\" is locked by another program (mail is being delivered, say). Nothing was "
          "changed; repeat the repair once it is done.",
          e.Path.string().c_str()));
    throw CannotReplace(Run.MailFile, e);
  }
  // New mail since the scan would be lost with the old content: keep the file as it is.
  TFileStamp now;
  if (!GetFileStamp(Run.MailFile, &now).Ok() || !(now == Run.Expected)) {
    Run.Files.Abandon();
    return Run.Refuse(Tr(kChangedText));
  }
  return true;
}

// The old content under the backup's working name, the copy under the mail file's, then the
// backup under its own; false when another program's doing put the mail file back (reported).
bool TReplacement::Swap(const TSwapHold& hold) {
  if (const TSysError e = LinkOrCopyFile(Run.MailFile, NewBak); !e.Ok()) {
    DeleteIfThere(NewBak);
    throw CannotBackUp(BakName, e);
  }
  TFileStamp held;
  uint64_t linksBefore = 0;
  const bool watched = hold.Look(&held, &linksBefore);
  if (const TSysError e = ReplaceFileDurably(Run.OutName, Run.MailFile); !e.Ok()) {
    const TUserError failure = CannotReplace(Run.MailFile, e);
    // The rename may have happened and only making it durable failed: then the old content
    // goes back under the mail file's name.
    if (FileExists(Run.OutName)) {
      DeleteIfThere(NewBak);
      throw failure;
    }
    Run.Files.OutCreated = false;
    PutOldContentBack(failure);
  }
  Run.Files.OutCreated = false;  // it is the mail file now
  if (watched && !MovedAwayIntact(hold, linksBefore)) return false;
  if (const TSysError e = RenameFile(NewBak, BakName); !e.Ok())
    PutOldContentBack(CannotBackUp(BakName, e));
  return true;
}

// After the replacement, the file it moved away must be the mail file as scanned: with no byte
// added since (a delivery that ignores the locks) and not moved elsewhere by another program
// (a maildir reader marking it read, which would leave the message twice). Otherwise the mail
// file goes back to what that program left, the repaired copy keeps its working name, and the
// run reports it (false). The older backup is untouched either way.
bool TReplacement::MovedAwayIntact(const TSwapHold& hold, uint64_t linksBefore) {
  TFileStamp after;
  uint64_t links = 0;
  if (!hold.Look(&after, &links)) return true;
  const bool movedElsewhere = links + 1 != linksBefore;
  const bool grew = after.Size != Run.Expected.Size || after.MTimeNs != Run.Expected.MTimeNs;
  if (!movedElsewhere && !grew) return true;
  if (!movedElsewhere) return PutMailBack(hold, after);
  // The message lives on where the other program put it; the copy only leaves its name.
  if (const TSysError e = RenameFile(Run.MailFile, Run.OutName); !e.Ok())
    throw CannotReplace(Run.MailFile, e);
  DeleteIfThere(NewBak);
  return Run.Refuse(
      TrFormat("\"%s\" was moved or renamed by another program while it was being replaced (a mail "
               "program marked it as read, say). It was left where that program put it, and the "
               "repaired copy is kept as \"%s\". Repeat the repair.",
               Run.MailFile.string().c_str(), Run.OutName.string().c_str()));
}

// Mail arrived in the held file during the swap: the mail file goes back to it, new mail and
// all, and the repaired copy keeps its working name (reported; false).
bool TReplacement::PutMailBack(const TSwapHold& hold, const TFileStamp& after) {
  const std::string mail = Run.MailFile.string(), copy = Run.OutName.string();
  if (const TSysError e = LinkOrCopyFile(Run.MailFile, Run.OutName); !e.Ok())
    throw TUserError(
        "New mail arrived in \"%s\" while it was being replaced; the mail file is repaired, and "
        "its old content with the new mail is kept as \"%s\".",
        mail, NewBak.string());
  // On a file system with hard links the backup's working name is the held file itself;
  // elsewhere it is a copy made before the mail arrived, and the held file is copied anew.
  TFileStamp bak;
  std::filesystem::path source = NewBak;
  if (!GetFileStamp(NewBak, &bak).Ok() || bak.Device != after.Device || bak.Inode != after.Inode) {
    source = PartName(NewBak);
    if (const TSysError e = hold.CopyTo(source); !e.Ok()) throw CannotReplace(Run.MailFile, e);
  }
  if (const TSysError e = ReplaceFileDurably(source, Run.MailFile); !e.Ok())
    throw CannotReplace(Run.MailFile, e);
  DeleteIfThere(NewBak);
  return Run.Refuse(TrFormat(
      "New mail arrived in \"%s\" while it was being replaced. The mail file was put back as it "
      "is now, with the new mail, and the repaired copy is kept as \"%s\". Repeat the repair.",
      mail.c_str(), copy.c_str()));
}

// The copy has taken the mail file's name but the step after it failed: the old content goes
// back under the mail file's name and `failure` is raised. Only if even that fails does the
// repaired file stay, with the old one beside it under the backup's working name.
void TReplacement::PutOldContentBack(const TUserError& failure) {
  if (ReplaceFileDurably(NewBak, Run.MailFile).Ok()) throw failure;
  throw TUserError(
      "The mail file was repaired, but its old content could not take the name "
      "\"%s\"; it is kept as \"%s\".",
      BakName.string(), NewBak.string());
}

}  // namespace cm
