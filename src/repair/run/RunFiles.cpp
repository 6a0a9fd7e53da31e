// The run's working files: the private folder, the partial copy, and leftovers told by content.
#include "repair/run/RunFiles.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "env/PathNames.h"
#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "os/ProcessInfo.h"
#include "repair/MailScan.h"
#include "repair/RepairRun.h"
#include "repair/run/RunContext.h"

namespace cm {
namespace {

bool HasQuote(const std::string& path) { return path.find('"') != std::string::npos; }

// Removes the working folders ("run-<pid>-...") of runs whose process has gone: a run that was
// killed could not remove its own, and it may hold a plaintext.
void RemoveStaleRunFolders(const std::string& tempRoot) {
  const std::filesystem::path root = PathFromUtf8(tempRoot);
  // A listing cut short only leaves some folders for the next run.
  for (const TFolderEntry& entry : ListFolder(root).Value) {
    const std::string name = entry.Name.string();
    if (name.rfind("run-", 0) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + 4, &end, 10);
    if (end == name.c_str() + 4 || *end != '-' || pid == CurrentProcessId()) continue;
    if (entry.Kind != TNameKind::Folder) continue;
    if (ProcessIsRunning(static_cast<int>(pid))) continue;
    StopLeftLaneAgents(root / entry.Name);
    RemoveFolderTree(root / entry.Name);
  }
}

// A name beside the mail file that mail programs do not take for a folder: Thunderbird lists
// every other file of a mail folder as a folder of its own (and indexes and compacts it), but
// skips names that begin with a dot.
std::string HiddenSibling(const std::string& mailFile, const char* suffix) {
  const std::filesystem::path path = PathFromUtf8(mailFile);
  // Appended piece by piece: GCC 12 at -O3 takes "." + name + suffix for an overlapping copy.
  std::string name = ".";
  name.append(path.filename().string()).append(suffix);
  return (path.parent_path() / PathFromUtf8(name)).string();
}

// Returns true when the n bytes of a from aFrom are those of b from bFrom.
bool SameBytes(TInFile& a, uint64_t aFrom, TInFile& b, uint64_t bFrom, uint64_t n) {
  std::string x(static_cast<size_t>(std::min<uint64_t>(n, kCopyBlockBytes)), '\0'), y = x;
  a.Seek(aFrom);
  b.Seek(bFrom);
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, x.size()));
    if (a.Read(x.data(), want) != want || b.Read(y.data(), want) != want ||
        std::string_view(x.data(), want) != std::string_view(y.data(), want))
      return false;
    n -= want;
  }
  return true;
}

// True when the mail file goes on after the leftover's bytes only with a mail of its own, after
// a complete last line: bPos is where the leftover's last byte stands again in the mail file.
bool WholeMailFollows(TInFile& a, uint64_t aSize, TInFile& b, uint64_t bPos) {
  char last = 0;
  std::string next(5, '\0');
  a.Seek(aSize - 1);
  b.Seek(bPos);
  return aSize > 0 && a.Read(&last, 1) == 1 && (last == '\n' || last == '\r') &&
         b.Read(next.data(), next.size()) == next.size() && next == "From ";
}

}  // namespace

void TRunFiles::Abandon() {
  Out.reset();  // closes without reporting
  // A partial copy that cannot be removed is a leftover the next run clears (CheckNames).
  if (OutCreated) (void)DeleteFileIfExists(OutName);
  OutCreated = false;
  Lanes.Close();  // their agents first: they live in the working folder
  if (!WorkDir.empty()) RemoveFolderTree(WorkDir);
  WorkDir.clear();
}

void TRunFiles::MakeWorkDir() {
  if (!WorkDir.empty()) return;
  std::string tempRoot = TempFolder();
  if (!tempRoot.empty() && !HasQuote(tempRoot)) {
    RemoveStaleRunFolders(tempRoot);
    WorkDir =
        MakePrivateFolder(PathFromUtf8(tempRoot), "run-" + std::to_string(CurrentProcessId()) + "-")
            .Value;
  }
  if (WorkDir.empty()) {
    // Our folder is taken (another user made it first) or unusable: a fresh one with an
    // unpredictable name in the system's temporary folder does as well for one run.
    tempRoot = SystemTempFolder();
    if (!HasQuote(tempRoot))
      WorkDir = MakePrivateFolder(PathFromUtf8(tempRoot), "cryptmend-run-").Value;
  }
  // One that was made stays in WorkDir, so that it goes with the run's files.
  if (WorkDir.empty() || HasQuote(WorkDir.string()))
    throw TUserError("Cannot create a private temporary folder in \"%s\".", tempRoot);
}

void TRunContext::MakeWorkFolder() {
  if (!Files.WorkDir.empty()) return;
  Files.MakeWorkDir();
  TempDir = JoinPath(Files.WorkDir.string(), "") + kPathDelim;
  EncName = JoinPath(TempDir, "enc.tmp");
  PlainName = JoinPath(TempDir, "dec.tmp");
}

void DeleteIfThere(const std::filesystem::path& path) {
  if (FileExists(path)) (void)DeleteFileIfExists(path);
}

void DeleteIfThere(const std::string& path) { DeleteIfThere(PathFromUtf8(path)); }

void RemoveGpgOutput(const std::string& path) {
  DeleteIfThere(path);
  if (FileExists(PathFromUtf8(path)))
    throw TUserError("Cannot delete the working file \"%s\".", path);
}

int64_t FileSizeOrMinus1(const std::string& path) {
  const TSysResult<uint64_t> size = FileSize(PathFromUtf8(path));
  return size.Ok() ? static_cast<int64_t>(size.Value) : -1;
}

std::string BackupName(const std::string& mailFile) { return HiddenSibling(mailFile, ".bak"); }

std::string WorkingCopyName(const std::string& mailFile) { return HiddenSibling(mailFile, ".tmp"); }

std::string FreeBackupName(const std::string& backup) {
  // Anything but a plain file under a name is left for the run's checks to judge and report.
  constexpr int kMostBackups = 1000;
  for (int n = 1; n < kMostBackups; ++n) {
    const std::string name = n == 1 ? backup : backup + "." + std::to_string(n);
    const TSysResult<TNameInfo> info = GetNameInfo(PathFromUtf8(name));
    if (!info.Ok() || info.Value.Kind != TNameKind::File) return name;
  }
  return backup + "." + std::to_string(kMostBackups);
}

TLeftover CompareLeftover(const std::filesystem::path& leftover,
                          const std::filesystem::path& mailFile) {
  TInFile a, b;
  a.Open(leftover);
  b.Open(mailFile);
  const uint64_t aSize = a.Stamp().Size, bSize = b.Stamp().Size;
  if (aSize <= bSize && SameBytes(a, 0, b, 0, aSize)) return TLeftover::CopyOfMailFile;
  const auto old = ScanMailFile(leftover), now = ScanMailFile(mailFile);
  const auto oldRanges = RewrittenRanges(old), nowRanges = RewrittenRanges(now);
  if (oldRanges.empty() || nowRanges.size() < oldRanges.size()) return TLeftover::Unknown;
  uint64_t aPos = 0, bPos = 0;
  for (size_t k = 0; k < oldRanges.size(); ++k) {
    const uint64_t n = oldRanges[k].first - aPos;
    if (nowRanges[k].first - bPos != n || !SameBytes(a, aPos, b, bPos, n))
      return TLeftover::Unknown;
    aPos = oldRanges[k].second;
    bPos = nowRanges[k].second;
  }
  const uint64_t rest = old.Size - aPos;
  if (now.Size - bPos < rest || !SameBytes(a, aPos, b, bPos, rest)) return TLeftover::Unknown;
  if (now.Size - bPos == rest) return TLeftover::OldMailFile;
  // More follows in the mail file: only a mail of its own, after a complete last line.
  return WholeMailFollows(a, old.Size, b, bPos + rest) ? TLeftover::OldMailFile
                                                       : TLeftover::Unknown;
}

bool MakeBackupFolder(const std::filesystem::path& dir) {
  const TSysResult<TNameInfo> info = GetNameInfo(dir);
  if (info.Ok()) return info.Value.Kind == TNameKind::Folder;
  if (KindOfSystemCode(info.Error.Code) != TSysCodeKind::NotFound) return false;
  return MakeFolder(dir, true).Ok();
}

}  // namespace cm
