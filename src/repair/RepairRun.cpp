// The re-encryption run: each section through gpg decrypt and encrypt, then a safe replacement.
#include "repair/RepairRun.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "env/FileSys.h"
#include "env/ProcessInfo.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "exec/ConsoleRunner.h"
#include "repair/GpgStatus.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kDecodeErrorKey =
    "No mapping for the Unicode character exists in the target multi-byte code page";

void DeleteIfThere(const std::string& path) {
  if (FileExists(path)) DeleteFileIfExists(path);
}

// gpg does not overwrite an existing output file, and the run would then take what is left
// there (the previous section's plaintext, the old armour) for gpg's new output: a working
// file that cannot be deleted ends the run.
void RemoveGpgOutput(const std::string& path) {
  DeleteIfThere(path);
  if (FileExists(path)) throw TUserError("Cannot delete the working file \"%s\".", path);
}

// Removes the working folders ("run-<pid>-...") of runs whose process has gone: a run that was
// killed could not remove its own, and it may hold a plaintext.
void RemoveStaleRunFolders(const std::string& tempRoot) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tempRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + 4, &end, 10);
    if (end == name.c_str() + 4 || *end != '-' || pid == CurrentProcessId()) continue;
    std::error_code dirEc;
    if (!entry.is_directory(dirEc) || entry.is_symlink(dirEc)) continue;
    if (!ProcessIsRunning(static_cast<int>(pid))) RemoveFolderTree(entry.path());
  }
}

// Everything a run may leave on disk before it commits: the private working folder and the
// partial copy. Unless Commit() was reached, the destructor closes and removes both, so an
// exception or a stop leaves the mail file, its backup and the temporary folder as they were.
class TRunFiles {
 public:
  ~TRunFiles() { Abandon(); }

  void Abandon() {
    Out.reset();  // closes without reporting
    if (OutCreated) DeleteFileIfExists(OutName);
    OutCreated = false;
    if (!WorkDir.empty()) RemoveFolderTree(WorkDir);
    WorkDir.clear();
  }

  std::filesystem::path WorkDir;
  std::filesystem::path OutName;
  bool OutCreated = false;
  std::unique_ptr<TOutFile> Out;
};

void WriteLine(TOutFile& out, std::string_view line) {
  out.Write(line);
  out.Write(kCrLf);
}

// Writes the armour gpg produced, split at CR LF or LF, each line ending in CR LF.
void CopyArmour(TOutFile& out, const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    size_t cut = (end > pos && bytes[end - 1] == '\r' && lf != std::string::npos) ? end - 1 : end;
    WriteLine(out, std::string_view(bytes).substr(pos, cut - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string DecryptCommandLine(const std::string& encName, const std::string& decName) {
  return "gpg --output " + Quoted(decName) + " --status-fd 1 -d " + Quoted(encName);
}

std::string EncryptCommandLine(const std::string& userId, const std::string& decName,
                               const std::string& encName) {
  return "gpg --output " + Quoted(encName) + " --armor -e -r " + userId + " " + Quoted(decName);
}

TRunResult RepairMailFile(const TRunInput& input, TRunDriver& driver) {
  const TMailText& text = *input.MailText;
  const std::vector<TBlock>& index = *input.EncIndex;
  const std::string mailFile = input.MailFile.string();
  TRunResult result;

  // Thunderbird keeps appending to the file it holds open; rewriting it now would lose mail.
  if (ProfileInUse(input.MailFile)) {
    driver.ReportError(
        Tr("The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
           "first, then repair the mail file."));
    result.Outcome = TRunOutcome::NotReplaced;
    return result;
  }

  TRunFiles files;
  // A fresh private folder per run: two runs cannot swap sections, no one else reads plaintext.
  std::string tempRoot = TempFolder();
  if (!tempRoot.empty()) {
    RemoveStaleRunFolders(tempRoot);
    files.WorkDir = MakePrivateFolder(tempRoot, "run-" + std::to_string(CurrentProcessId()) + "-");
  }
  if (files.WorkDir.empty())
    throw TUserError("Cannot create a private temporary folder in \"%s\".",
                     tempRoot.empty() ? std::string("?") : tempRoot);
  const std::string tempFolder = JoinPath(files.WorkDir.string(), "") + PathDelim;

  const std::string outName = mailFile + ".tmp";
  const std::string bakName = mailFile + ".bak";
  const std::string encName = JoinPath(tempFolder, "enc.tmp");
  const std::string plainName = JoinPath(tempFolder, "dec.tmp");

  // 3-6: the copy stays open until the end; the section file proves the folder is writable.
  files.OutName = outName;
  files.Out = std::make_unique<TOutFile>();
  TOutFile& out = *files.Out;
  out.Create(outName);
  files.OutCreated = true;
  {
    TOutFile enc;
    enc.Create(encName);
    enc.Close();
  }
  DeleteIfThere(plainName);
  std::vector<std::string> statusLines;
  int32_t nextLine = 0;

  if (text.HasBom()) out.Write(kBom);

  TRunnerUi ui;
  ui.ProcessMessages = [&driver] { driver.ProcessPendingEvents(); };
  ui.ShowTextWindow = [&driver](const std::string& title, const std::string& shown) {
    if (!shown.empty()) driver.ShowText(title, shown);
  };

  const int32_t n = static_cast<int32_t>(index.size());
  bool gpgFailed = false;
  // 18: reported once; the failed section and everything after it reach the copy unchanged.
  auto GpgCallFailed = [&](const std::string& decName) {
    driver.ReportError(Tr("Error calling GPG!"));
    gpgFailed = true;
    DeleteIfThere(decName);
    DeleteIfThere(encName);
  };
  for (int32_t k = 0; k < n; ++k) {
    if (driver.StopRequested()) {
      files.Abandon();
      result.Outcome = TRunOutcome::Stopped;
      return result;
    }
    const TBlock& s = index[static_cast<size_t>(k)];
    driver.SetStatus(TrFormat("Processing section: %u", static_cast<unsigned>(k + 1)));
    driver.Progress(k + 1, n);
    // A gpg run usually ends within the runner's first 100 ms wait, so the runner would never
    // pump: without this (here and before the encryption) the window would neither paint the
    // status nor react for the whole run.
    driver.ProcessPendingEvents();

    for (int32_t j = nextLine; j < s.BlkStart; ++j) WriteLine(out, text.Line(j));
    nextLine = s.BlkStart;

    {
      TOutFile enc;
      enc.Create(encName);
      for (int32_t j = s.BlkStart; j <= s.BlkEnd; ++j) WriteLine(enc, text.Line(j));
      enc.Close();
    }
    std::string decName = plainName;
    RemoveGpgOutput(decName);

    int32_t rc = 0;
    bool nameReadable = true;
    try {
      rc = RunHiddenCapture(DecryptCommandLine(encName, decName), "", &statusLines, 65001, ui);
    } catch (const TUserError& e) {
      // gpg passes non-ASCII name bytes raw; an old Latin-1 name only costs this section its
      // name, gpg itself has run to its end.
      if (e.Key != kDecodeErrorKey) throw;
      nameReadable = false;
      statusLines.clear();
    }
    if (!RunSucceeded(rc)) {
      GpgCallFailed(decName);
      break;
    }

    std::string embedded = nameReadable ? EmbeddedName(statusLines) : std::string();
    if (!embedded.empty()) {
      std::string target = JoinPath(tempFolder, embedded);
      if (!EqualsNoCase(target, decName)) {
        DeleteIfThere(target);
        if (RenameFile(decName, target) == 0) decName = target;
      }
    }
    RemoveGpgOutput(encName);
    driver.ProcessPendingEvents();

    rc = RunConsoleProgram(EncryptCommandLine(input.UserId, decName, encName), "", true, 0, false,
                           nullptr, ui);
    if (!RunSucceeded(rc)) {
      GpgCallFailed(decName);
      break;
    }

    CopyArmour(out, ReadWorkFile(encName));
    DeleteIfThere(decName);
    DeleteIfThere(encName);
    nextLine = s.BlkEnd + 1;
    ++result.SectionsReplaced;
  }

  // 19: the rest, then the copy goes to disk before anything is renamed.
  const int32_t count = static_cast<int32_t>(text.Count());
  for (int32_t j = nextLine; j < count; ++j) WriteLine(out, text.Line(j));
  out.Flush(true);
  out.Close();
  statusLines.clear();
  RemoveFolderTree(files.WorkDir);
  files.WorkDir.clear();

  // New mail since the scan would be lost with the old content: keep the file as it is.
  TFileStamp now;
  if (!GetFileStamp(mailFile, &now) || !(now == text.Stamp)) {
    files.Abandon();
    driver.ReportError(
        Tr("The mail file has changed since it was read (new mail may have arrived). It was left "
           "as it is; read it again and repeat the repair."));
    result.Outcome = TRunOutcome::NotReplaced;
    return result;
  }

  if (int rc = CopyPermissions(mailFile, outName); rc != 0)
    throw TUserError("Cannot replace the mail file \"%s\". %s", mailFile, SystemIoError(rc).Text());

  // The old backup is replaced in one rename by a complete new one, never deleted first.
  const std::string newBak = bakName + ".new";
  DeleteIfThere(newBak);
  if (int rc = LinkOrCopyFile(mailFile, newBak); rc != 0) {
    DeleteIfThere(newBak);
    throw TUserError("Cannot make the backup \"%s\". %s", bakName, SystemIoError(rc).Text());
  }
  if (int rc = RenameFile(newBak, bakName); rc != 0) {
    DeleteIfThere(newBak);
    throw TUserError("Cannot make the backup \"%s\". %s", bakName, SystemIoError(rc).Text());
  }
  if (int rc = ReplaceFileDurably(outName, mailFile); rc != 0)
    throw TUserError("Cannot replace the mail file \"%s\". %s", mailFile, SystemIoError(rc).Text());
  files.OutCreated = false;  // it is the mail file now

  driver.SetStatus(Tr("Done!"));
  result.Outcome = gpgFailed ? TRunOutcome::DoneAfterGpgError : TRunOutcome::Done;
  return result;
}

}  // namespace cm
