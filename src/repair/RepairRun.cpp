// The re-encryption run: each section through gpg decrypt and encrypt, then a safe replacement.
#include "repair/RepairRun.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "env/PathNames.h"
#include "env/ShownText.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "exec/ChildProcess.h"
#include "exec/ConsoleRunner.h"
#include "os/FileSys.h"
#include "os/ProcessInfo.h"
#include "repair/AttributeNotes.h"
#include "repair/GpgLanes.h"
#include "repair/GpgStatus.h"
#include "repair/ProfileLock.h"
#include "repair/SecretKeys.h"

namespace cm {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// New mail since the scan would be lost with the old content: the file is kept as it is.
constexpr const char* kChangedText = TrKey(
    "The mail file has changed since it was read (new mail may have arrived). It was left as it "
    "is; read it again and repeat the repair.");
// The longest wait for side-by-side gpg calls between two rounds of the window's events.
constexpr int kParallelStepMs = 10;
// A group of sections for one pair of gpg calls: large enough that starting gpg costs little
// per section, small enough that the progress moves and that a group stays well within the
// run's memory.
constexpr size_t kGroupSections = 32;
constexpr uint64_t kGroupBytes = uint64_t{2} << 20;
// The most bytes of sections that groups in flight hold (their new armours, and for a proof
// their old bytes, wait in memory until the copy reaches them), unless one group alone holds more.
constexpr uint64_t kLiveBytes = uint64_t{12} << 20;
// The most lanes the default takes, however many cores there are.
constexpr int32_t kMostDefaultJobs = 8;
// The piece of the mail file copied at a time between sections.
constexpr size_t kCopyBlockBytes = size_t{1} << 20;

// Returns true when gpg's output held bytes its code page does not have (an old Latin-1 name).
bool IsDecodeError(const TUserError& e) { return e.System.Op == TSysOp::Decode; }

// Best effort: a working file that stays goes with the private folder at the run's end, and gpg
// output that must be gone is checked by RemoveGpgOutput.
void DeleteIfThere(const std::filesystem::path& path) {
  if (FileExists(path)) (void)DeleteFileIfExists(path);
}

void DeleteIfThere(const std::string& path) { DeleteIfThere(PathFromUtf8(path)); }

// gpg does not overwrite an existing output file, and the run would then take what is left
// there (the previous section's plaintext, the old armour) for gpg's new output: a working
// file that cannot be deleted ends the run.
void RemoveGpgOutput(const std::string& path) {
  DeleteIfThere(path);
  if (FileExists(PathFromUtf8(path)))
    throw TUserError("Cannot delete the working file \"%s\".", path);
}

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

// Everything a run may leave on disk before it commits: the private working folder and the
// partial copy. Unless Commit() was reached, the destructor closes and removes both, so an
// exception or a stop leaves the mail file, its backup and the temporary folder as they were.
class TRunFiles {
 public:
  ~TRunFiles() { Abandon(); }

  void Abandon() {
    Out.reset();  // closes without reporting
    // A partial copy that cannot be removed is a leftover the next run clears (CheckNames).
    if (OutCreated) (void)DeleteFileIfExists(OutName);
    OutCreated = false;
    Lanes.Close();  // their agents first: they live in the working folder
    if (!WorkDir.empty()) RemoveFolderTree(WorkDir);
    WorkDir.clear();
  }

  std::filesystem::path WorkDir;
  std::filesystem::path OutName;
  bool OutCreated = false;
  std::unique_ptr<TOutFile> Out;
  TGpgLanes Lanes;
};

// A gpg call that the run ends itself: on a stop request, or when the time-out ran out.
struct TGpgWatch {
  TRunDriver* Driver = nullptr;
  int32_t TimeoutSeconds = 0;
  std::chrono::steady_clock::time_point Deadline;
  bool TimedOut = false;

  void Start() {
    TimedOut = false;
    Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  }
  bool Stop() {
    if (Driver->StopRequested()) return true;
    if (TimeoutSeconds > 0 && std::chrono::steady_clock::now() >= Deadline) TimedOut = true;
    return TimedOut;
  }
};

// What became of one section.
enum class TSectionFate { Replaced, Unchanged, GpgMissing, Failed, Stopped };

int64_t FileSizeOrMinus1(const std::string& path) {
  const TSysResult<uint64_t> size = FileSize(PathFromUtf8(path));
  return size.Ok() ? static_cast<int64_t>(size.Value) : -1;
}

bool HasQuote(const std::string& path) { return path.find('"') != std::string::npos; }

// Returns the Date, From and Subject lines of the mail a section belongs to, read from the file
// (at most the first MiB of the mail's header); none when they cannot be read.
std::vector<std::string> MailHeaderOfSection(const std::filesystem::path& mailFile,
                                             const TSectionSpan& s) {
  if (s.MailOffset < 0) return {};
  try {
    TInFile in;
    in.Open(mailFile);
    in.Seek(static_cast<uint64_t>(s.MailOffset));
    std::string head(
        std::min<uint64_t>(s.BeginOffset - static_cast<uint64_t>(s.MailOffset), uint64_t{1} << 20),
        '\0');
    head.resize(in.Read(head.data(), head.size()));
    TMailText text;
    text.AssignView(head, false);
    return text.Empty() ? std::vector<std::string>() : MailHeaderOf(text, text.Count() - 1);
  } catch (const TUserError&) {
    return {};
  }
}

// The message for a section gpg could not re-encrypt: which section, its mail, gpg's reason.
std::string SectionFailedText(const std::filesystem::path& mailFile, const TSectionSpan& s,
                              int32_t k, const std::string& reason) {
  std::string msg = TrFormat("Section %u could not be re-encrypted: %s.",
                             static_cast<unsigned>(k + 1), reason.c_str());
  for (const std::string& header : MailHeaderOfSection(mailFile, s)) msg += "\n" + header;
  return msg + "\n" + Tr("The mail file was left as it is.");
}

// Writes a section to the file gpg reads, every line end made CR LF (a lone CR, an LF and a
// CR LF alike): gpg takes no lone CR for a line end.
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

// Returns the last line of a section's bytes without its line end: its END line.
std::string_view LastLine(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  size_t start = bytes.find_last_of("\r\n");
  return start == std::string_view::npos ? bytes : bytes.substr(start + 1);
}

// Returns what follows the END marker on a section's END line (the rest of an HTML line, say).
std::string_view AfterEndMarker(std::string_view endLine) {
  size_t lead = 0;
  while (lead < endLine.size() && static_cast<unsigned char>(endLine[lead]) <= 32) ++lead;
  constexpr size_t kEndMarkerSize = sizeof("-----END PGP MESSAGE-----") - 1;
  return lead + kEndMarkerSize <= endLine.size() ? endLine.substr(lead + kEndMarkerSize)
                                                 : std::string_view();
}

// Returns the line end that ends a section's BEGIN line (its first): CR LF, LF or a lone CR.
std::string_view FirstLineEnd(std::string_view bytes) {
  const size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) return {};
  if (bytes[end] == '\n') return bytes.substr(end, 1);
  return bytes.substr(end, end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
}

// Returns the line end of a section's END line (its last): none when it is the file's last line
// without one.
std::string_view LastLineEnd(std::string_view bytes) {
  if (bytes.ends_with("\r\n")) return bytes.substr(bytes.size() - 2);
  if (bytes.ends_with('\n') || bytes.ends_with('\r')) return bytes.substr(bytes.size() - 1);
  return {};
}

// How a new armour takes the place of an old section in the copy: its lines end as the old
// BEGIN line did, and its END line as the old END line did, with what followed that marker.
struct TArmourPlace {
  std::string LineEnd, Trailing, EndLineEnd;
  explicit TArmourPlace(std::string_view section = {})
      : LineEnd(FirstLineEnd(section)),
        Trailing(AfterEndMarker(LastLine(section))),
        EndLineEnd(LastLineEnd(section)) {}
};

// Returns the armour gpg produced, split at CR LF or LF, from its BEGIN line to its END line
// (blank lines around it left out), as it takes the old section's place.
std::string ArmourInPlace(const std::string& bytes, const TArmourPlace& place) {
  std::string out;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    size_t cut = (end > pos && bytes[end - 1] == '\r' && lf != std::string::npos) ? end - 1 : end;
    lines.push_back(std::string_view(bytes).substr(pos, cut - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  size_t first = 0, last = lines.size();
  while (last > 0 && lines[last - 1].empty()) --last;
  while (first < last && lines[first].empty()) ++first;
  for (size_t i = first; i < last; ++i) {
    out += lines[i];
    out += i + 1 == last ? place.Trailing + place.EndLineEnd : place.LineEnd;
  }
  return out;
}

void CopyArmour(TOutFile& out, const std::string& bytes, const TArmourPlace& place) {
  out.Write(ArmourInPlace(bytes, place));
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

namespace {

// A name beside the mail file that mail programs do not take for a folder: Thunderbird lists
// every other file of a mail folder as a folder of its own (and indexes and compacts it), but
// skips names that begin with a dot.
std::string HiddenSibling(const std::string& mailFile, const char* suffix) {
  const std::filesystem::path path = PathFromUtf8(mailFile);
  return (path.parent_path() / PathFromUtf8("." + path.filename().string() + suffix)).string();
}

}  // namespace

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

std::string DecryptCommandLine(const std::string& encName, const std::string& decName) {
  return "gpg --output " + Quoted(decName) + " --status-fd 1 -d " + Quoted(encName);
}

std::string EncryptCommandLine(const std::string& userId, const std::string& decName,
                               const std::string& encName) {
  return "gpg --output " + Quoted(encName) + " --armor -e -r " + userId + " " + Quoted(decName);
}

namespace {

// Copies the bytes of the mail file from the reader's position up to `to` as they are, through
// one reused buffer; without `out` they are only read past.
// Bytes from tapFrom up to tapEnd that pass by are added to *tap.
void CopyStretch(TInFile& in, uint64_t* pos, uint64_t to, TOutFile* out, std::string& buffer,
                 std::string* tap = nullptr, uint64_t tapFrom = 0, uint64_t tapEnd = 0) {
  while (*pos < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - *pos));
    const size_t got = in.Read(buffer.data(), want);
    if (got == 0) throw TUserError(kChangedText);
    if (out) out->Write(std::string_view(buffer.data(), got));
    const uint64_t from = std::max(*pos, tapFrom), end = std::min(*pos + got, tapEnd);
    if (tap && from < end)
      tap->append(buffer.data() + (from - *pos), static_cast<size_t>(end - from));
    *pos += got;
  }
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

// What a file under the backup's working name is to the mail file.
enum class TLeftover {
  CopyOfMailFile,  // a complete copy made before the replacement (the mail file may have grown)
  OldMailFile,     // what the replacement moved away: the mail file is a repair of it
  Unknown,         // neither: not ours to promote or to remove
};

// Tells a leftover by its content. The mail file is a repair of it when both hold the same
// bytes around the same number of sections; mail delivered since may follow, as whole mails
// after the leftover's last line.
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
  char last = 0;
  std::string next(5, '\0');
  a.Seek(old.Size - 1);
  b.Seek(bPos + rest);
  const bool wholeMail = old.Size > 0 && a.Read(&last, 1) == 1 && (last == '\n' || last == '\r') &&
                         b.Read(next.data(), next.size()) == next.size() && next == "From ";
  return wholeMail ? TLeftover::OldMailFile : TLeftover::Unknown;
}

// How long the replacement waits for a mail delivery program that holds the mail file's locks.
constexpr int kDeliveryWaitMs = 5000;

// The most of a mail's start a report reads for its header.
constexpr uint64_t kHeaderBytes = uint64_t{64} << 10;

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

// The one rule for the file a plaintext is encrypted from, whose name gpg embeds in the new
// section: the embedded name as EmbeddedName() reduces it, else "dec.tmp", in the folder "p" of
// the section's working folder, where no name (in any case) meets one of the working files. One
// section at a time and sections in groups take the same names from it.
std::string PlaintextPlace(const std::string& dir, const std::string& embedded) {
  return JoinPath(dir + "p", embedded.empty() ? "dec.tmp" : embedded);
}

// Moves a job's plaintext to PlaintextPlace(); false when it cannot be moved (it stays).
bool MovePlaintext(TSectionJob& job, const std::string& embedded) {
  const std::string target = PlaintextPlace(job.Dir, embedded);
  if (!MakeFolder(PathFromUtf8(job.Dir + "p"), false).Ok()) return false;
  DeleteIfThere(target);
  if (!RenameFile(PathFromUtf8(job.DecName), PathFromUtf8(target)).Ok()) return false;
  job.DecName = target;
  return true;
}

// The gpg calls of a group, one after the other: the decryption; then the encryption, or, to
// keep what the sender wrote, the unwrap, the encryption of the inner packets and the proof.
enum class TGroupStage : uint8_t { Decrypt, Encrypt, Unwrap, Rewrap, Proof, Done };

// Sections that each of gpg's calls takes at once (its multi-file modes), in a folder of their
// own. A group holds a lane only while one of its calls runs.
struct TSectionGroup {
  std::string Dir;
  std::vector<TSectionJob> Jobs;
  TChildProcess Child;
  std::chrono::steady_clock::time_point Deadline;
  TGroupStage Stage = TGroupStage::Decrypt;
  std::string Options;              // the stage's call between "gpg" and its files
  std::vector<size_t> Part;         // the jobs this call takes, in order
  std::vector<std::string> Inputs;  // their files, as the call names them
  bool Waiting = false;             // the call waits for a free lane
  size_t Lane = SIZE_MAX;           // where the call runs; SIZE_MAX while none runs
  uint64_t Bytes = 0;     // of its sections
  bool OwnAgent = false;  // a key asks (a passphrase, a card): decrypted by the user's own agent
  bool Proven = false;    // every section judged by its own status lines and output

  // Sets the next call: its stage and options; its files follow with Add.
  void Next(TGroupStage stage, std::string options) {
    Stage = stage;
    Options = std::move(options);
    Part.clear();
    Inputs.clear();
  }
  void Add(size_t job, std::string file) {
    Part.push_back(job);
    Inputs.push_back(std::move(file));
  }
};

// How many groups the sections left are still to be cut into.
struct TGroupPlan {
  size_t Groups = 1;
};

// The groups of one RunInGroups: those in flight in file order, the lanes their calls hold.
struct TGroupRound {
  TInFile Sections;
  std::deque<std::unique_ptr<TSectionGroup>> Live;
  std::vector<char> Busy;  // per lane: a call runs in it
  size_t Next = 0, Made = 0;
  uint64_t LiveBytes = 0;  // of the groups in Live
  TGroupPlan Plan;
  bool Launching = true;
};

// An encoded mail part in hand: its body as the file holds it and decoded, and the new armours
// for its decoded text.
struct TOpenPart {
  int32_t Part = -1;
  std::string Body;
  TDecodedBody Decoded;
  std::vector<TBodyEdit> Edits;
};

// The run's state from the preparation to the commit; each step is one member.
class TRun {
 public:
  TRun(const TRunInput& input, TRunDriver& driver)
      : Input(input), Index(input.Index->Sections), Driver(driver), Expected(input.Index->Stamp) {
    Watch.Driver = &driver;
    Watch.TimeoutSeconds = input.GpgTimeoutSeconds;
    Result.PartNotes = EncodedPartTexts(*input.Index);
  }

  TRunResult Execute();

 private:
  bool Refuse(const std::string& text) {
    Driver.ReportError(text);
    Result.Outcome = TRunOutcome::NotReplaced;
    return false;
  }
  void ChooseBackup();
  bool CheckNames();
  void MakeWorkFolder();
  std::string BeginSection(TSectionJob& job);
  std::string AfterDecrypt(TSectionJob& job, int32_t rc, const std::vector<std::string>& status,
                           bool nameReadable);
  void AfterEncrypt(TSectionJob& job, int32_t rc);
  bool AsAsked(TSectionJob& job, const std::vector<std::string>& keyIds);
  void ProveAddressees(TSectionJob& job);
  bool ProbeAddedKeys();
  bool RefusedByProbe(int32_t rc, const std::vector<std::string>& status);
  void Section(TSectionJob& job);
  void Rewrap(TSectionJob& job, const std::vector<std::string>& oldStatus, int32_t codePage);
  TSectionFate EndedByUs(std::string* reason) const;
  bool Emit(TSectionJob& job, bool* gpgFailed);
  int32_t Jobs() const;
  bool CanGroup() const;
  size_t GroupSize(size_t first, TGroupPlan& plan) const;
  void StartGroup(TSectionGroup& group, TInFile& sections, size_t first, size_t count);
  void StartCall(TSectionGroup& group, size_t lane);
  void AfterGroupCall(TSectionGroup& group);
  void AfterGroupDecrypt(TSectionGroup& group, const std::vector<std::vector<std::string>>& perFile);
  void AfterGroupUnwrap(TSectionGroup& group, const std::vector<std::vector<std::string>>& perFile);
  void AfterGroupRewrap(TSectionGroup& group, const std::vector<std::vector<std::string>>& perFile);
  static std::string UnwrapName(const TSectionGroup& group, size_t j);
  bool TakeGroupArmour(TSectionJob& job, const std::vector<std::string>& status,
                       const std::string& armourFile);
  bool ProveKept(TSectionJob& job, const std::vector<std::string>& status,
                 const std::string& check);
  void OpenLanes(size_t slots);
  void Launch(TGroupRound& round);
  void Harvest(TGroupRound& round);
  bool RunInGroups(size_t from, size_t* resume, size_t* count);
  void ReadHeader(const TSectionSpan& s);
  bool CheckOneByOne(size_t first, size_t end);
  bool RunAll(bool* gpgFailed);
  void Announce(size_t k);
  bool EmitGroup(TSectionGroup& group);
  bool TakeLock();
  bool Prepare();
  bool RunOneByOne(size_t first, size_t end, bool* gpgFailed);
  bool ProveRecipients();
  void Undecryptable(TSectionJob& job, const std::string& reason, int32_t exitCode);
  std::string LackedKeysHint(const TSectionJob& job) const;
  void Record(const TSectionJob& job, TSectionOutcome outcome);
  void CopyUpTo(uint64_t to, const TSectionSpan& s);
  const TMailPart& PartOf(const TSectionSpan& s) const { return Input.Index->Parts[static_cast<size_t>(s.Part)]; }
  std::string SectionBytes(TInFile& in, const TSectionSpan& s);
  void LoadPart(int32_t part, TOpenPart& into);
  void PutArmour(size_t k, const std::string* armour, const TArmourPlace& place);
  void ClosePart();
  std::vector<std::string> HeaderOf(const TSectionSpan& s);
  TRunResult Check();
  std::string Recipients() const;
  bool StartCopy(uint64_t upTo);
  void WriteUnchanged(std::string_view bytes);
  bool FinishInterruptedSwap();
  TRunResult NothingReplaced(bool gpgFailed);
  bool Commit();
  bool MovedAwayIntact(const TSwapHold& hold, uint64_t linksBefore);
  [[noreturn]] void PutOldContentBack(const TUserError& failure);

  const TRunInput& Input;
  const std::vector<TSectionSpan>& Index;
  // Groups read sections ahead of the copy, so the part whose sections are read and the part
  // being written (once its last section is done) are two.
  TOpenPart Reading, Writing;
  TRunDriver& Driver;
  TRunResult Result;
  TFileStamp Expected;  // the mail file as it was scanned
  TGpgWatch Watch;
  TRunFiles Files;
  TRunnerUi Ui;
  std::unique_ptr<TRunLock> Lock;
  std::filesystem::path MailFile, OutName, BakName, NewBak;
  std::string TempDir, EncName, PlainName;
  std::vector<std::string> StatusLines;
  // The mail file's second read, for the copy: where it is, and the piece in hand.
  TInFile In;
  uint64_t Pos = 0;
  std::string Buffer;
  size_t Announced = SIZE_MAX;  // the section "Processing section" names now, in groups
  // The start of the mail the latest section belongs to, caught by the copy as it passed by
  // (or read by a check), and the header lines taken from it.
  int64_t HeaderFrom = -1;
  std::string HeaderBytes;
  std::vector<std::string> HeaderLines;
  bool HeaderParsed = false;
  // Per recipient the key IDs a section may already be encrypted to, once proven.
  std::vector<std::vector<std::string>> RecipientKeyIds;
  // The keys gpg adds to every encryption by its configuration (encrypt-to), found beforehand.
  std::vector<std::string> AddedKeyIds;
  bool LanesTried = false;
};

// The name this run keeps the old content under, beside the earlier backups it never replaces.
void TRun::ChooseBackup() {
  const std::string bak =
      FreeBackupName(Input.BackupFile.empty() ? BackupName(MailFile.string()) : Input.BackupFile);
  BakName = PathFromUtf8(bak);
  NewBak = PathFromUtf8(bak + ".new");
  Result.BackupFile = bak;
}

// The copy and the new backup are always made new, so whatever holds their names is checked
// before gpg runs at all. A backup left half-made by a run that was killed is finished or
// dropped first.
bool TRun::CheckNames() {
  // Chosen again under the lock: a run that held it a moment ago may have made a backup.
  ChooseBackup();
  const TSysResult<TNameInfo> newBak = GetNameInfo(NewBak);
  if (newBak.Ok() && newBak.Value.Kind == TNameKind::File) {
    if (SameFile(NewBak, MailFile)) {
      // The mail file itself: the replacement never happened. Dropping the second name
      // changes the file's change time, which must not read as new mail later.
      TFileStamp before;
      const bool unchanged = GetFileStamp(MailFile, &before).Ok() && before == Expected;
      // Left there, the name would make the backup's link fail at the commit: said now.
      if (!DeleteFileIfExists(NewBak).Ok())
        throw TUserError("Cannot delete the working file \"%s\".", NewBak.string());
      if (unchanged && !GetFileStamp(MailFile, &Expected).Ok()) Expected = TFileStamp();
    } else if (!FinishInterruptedSwap()) {
      return false;
    }
  }
  auto inTheWay = [this](const std::filesystem::path& name) {
    return Refuse(
        TrFormat("\"%s\" is in the way: a link, a folder or a file that an earlier "
                 "repair did not leave. Nothing was changed; move it elsewhere and "
                 "repeat the repair.",
                 name.string().c_str()));
  };
  // A copy of the old content cut short by a kill is ours and of no use.
  for (const std::filesystem::path& name : {OutName, NewBak, PartName(NewBak)}) {
    const TNameState state = ClearLeftoverFile(name);
    if (state == TNameState::TooLong)
      return Refuse(TrFormat("\"%s\" cannot be made: its name is too long for the file system. "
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
    throw TUserError("Cannot make the backup \"%s\". %s", BakName.string(),
                     SystemIoError(bak.Error).Text());
  return true;
}

// A file under the backup's working name that is not the mail file itself was left by a run
// killed during the replacement, or by someone else. It becomes the backup only when its
// content proves it the old mail file; the replacement is then finished and the run stops
// there, so that a rerun never repairs before the original is safe. A complete copy of the
// mail file made before the replacement is dropped; anything else is left alone. Returns false
// when the run ends here (reported).
bool TRun::FinishInterruptedSwap() {
  if (FileSizeOrMinus1(NewBak.string()) == 0) return true;  // nothing to lose: cleared as ever
  switch (CompareLeftover(NewBak, MailFile)) {
    case TLeftover::CopyOfMailFile:
      if (const TSysError e = DeleteFileIfExists(NewBak); !e.Ok())
        throw TUserError("Cannot delete the working file \"%s\".", NewBak.string());
      return true;
    case TLeftover::OldMailFile:
      if (const TSysError e = RenameFile(NewBak, BakName); !e.Ok())
        throw TUserError("Cannot make the backup \"%s\". %s", BakName.string(),
                         SystemIoError(e).Text());
      return Refuse(TrFormat(
          "An interrupted repair of \"%s\" was finished: its old content is now kept as "
          "\"%s\". Nothing else was changed; repeat the repair if sections are left to do.",
          MailFile.string().c_str(), BakName.string().c_str()));
    case TLeftover::Unknown:
      break;
  }
  return Refuse(TrFormat(
      "\"%s\" is in the way: a file that an earlier repair did not leave. Nothing was "
      "changed; move it elsewhere and repeat the repair.",
      NewBak.string().c_str()));
}

// A fresh private folder per run: two runs cannot swap sections, no one else reads plaintext.
// gpg gets its paths in double quotes, so a folder whose path holds one is never used.
void TRun::MakeWorkFolder() {
  if (!Files.WorkDir.empty()) return;
  std::string tempRoot = TempFolder();
  if (!tempRoot.empty() && !HasQuote(tempRoot)) {
    RemoveStaleRunFolders(tempRoot);
    Files.WorkDir =
        MakePrivateFolder(PathFromUtf8(tempRoot), "run-" + std::to_string(CurrentProcessId()) + "-")
            .Value;
  }
  if (Files.WorkDir.empty()) {
    // Our folder is taken (another user made it first) or unusable: a fresh one with an
    // unpredictable name in the system's temporary folder does as well for one run.
    tempRoot = SystemTempFolder();
    if (!HasQuote(tempRoot))
      Files.WorkDir = MakePrivateFolder(PathFromUtf8(tempRoot), "cryptmend-run-").Value;
  }
  if (Files.WorkDir.empty() || HasQuote(Files.WorkDir.string()))
    throw TUserError("Cannot create a private temporary folder in \"%s\".", tempRoot);
  TempDir = JoinPath(Files.WorkDir.string(), "") + kPathDelim;
  EncName = JoinPath(TempDir, "enc.tmp");
  PlainName = JoinPath(TempDir, "dec.tmp");
}

// A gpg call the run ended itself: on a stop request, or when its time ran out.
TSectionFate TRun::EndedByUs(std::string* reason) const {
  if (!Watch.TimedOut) return TSectionFate::Stopped;
  *reason = TrFormat("gpg did not answer within %d seconds", Input.GpgTimeoutSeconds);
  return TSectionFate::Failed;
}

// Writes a job's section file and clears gpg's output; returns the decrypt command line.
std::string TRun::BeginSection(TSectionJob& job) {
  job.EncName = JoinPath(job.Dir, "enc.tmp");
  job.DecName = JoinPath(job.Dir, "dec.tmp");
  WriteSectionFile(job.EncName, job.Bytes);
  RemoveGpgOutput(job.DecName);
  return DecryptCommandLine(job.EncName, job.DecName);
}

// Judges the decryption; returns the encrypt command line when the section is to be encrypted
// again, or "" with the job's fate set.
std::string TRun::AfterDecrypt(TSectionJob& job, int32_t rc, const std::vector<std::string>& status,
                               bool nameReadable) {
  if (rc == kRunStopped) return job.Fate = EndedByUs(&job.Reason), std::string();
  if (!RunSucceeded(rc)) return job.Fate = TSectionFate::GpgMissing, std::string();
  job.Facts = SectionFacts(status);
  TDecryptVerdict verdict = JudgeDecryption(status, rc, FileSizeOrMinus1(job.DecName));
  job.Opens = verdict.Kind != TDecryptVerdict::Failed;
  job.Reason = verdict.Reason;
  // Nothing to gain from encrypting it again, whether or not this key ring can open it.
  if (EncryptedForExactly(job.Facts.KeyIds, RecipientKeyIds)) {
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
  if (Input.CheckOnly) {
    DeleteIfThere(job.DecName);
    return std::string();  // it would be replaced
  }
  // A name that cannot be given costs the section only its name: it is encrypted from dec.tmp.
  MovePlaintext(job, nameReadable ? EmbeddedName(status) : std::string());
  RemoveGpgOutput(job.EncName);
  return EncryptCommandLine(Recipients(), job.DecName, job.EncName);
}

// Judges the encryption and takes the new armour.
void TRun::AfterEncrypt(TSectionJob& job, int32_t rc) {
  DeleteIfThere(job.DecName);
  if (rc == kRunStopped) {
    job.Fate = EndedByUs(&job.Reason);
  } else if (!RunSucceeded(rc)) {
    job.Fate = TSectionFate::GpgMissing;
  } else if (const int exitCode = rc & ~ExitCodeFlag; exitCode >= 128) {
    job.Reason = TrFormat("gpg ended unexpectedly (exit code %d)", exitCode);
    job.Fate = TSectionFate::Failed;
  } else if (exitCode != 0) {
    job.Reason = TrFormat("gpg could not encrypt for the user ID \"%s\" (exit code %d)",
                          Input.UserId.c_str(), exitCode);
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

// True when a new section is encrypted to keyIds as asked (AddressedAsAsked); else fails the
// job, naming the keys.
bool TRun::AsAsked(TSectionJob& job, const std::vector<std::string>& keyIds) {
  job.NewKeyIds = keyIds;
  if (AddressedAsAsked(keyIds, RecipientKeyIds, AddedKeyIds)) return true;
  std::string ids;
  for (const std::string& id : keyIds) ids += (ids.empty() ? "" : ", ") + id;
  job.Reason = TrFormat("gpg encrypted the new section for other keys than asked (%s)",
                        ids.empty() ? "-" : ids.c_str());
  job.Fate = TSectionFate::Failed;
  return false;
}

// An exit code 0 and a sound armour prove nothing about whom gpg encrypted for: the new
// section's own packets name its recipients, and they must be the ones asked for.
void TRun::ProveAddressees(TSectionJob& job) {
  std::vector<std::string> keyIds;
  if (!ArmourRecipients(job.Armour, &keyIds)) {
    job.Reason = Tr("gpg cannot read the new section");
    job.Fate = TSectionFate::Failed;
    return;
  }
  AsAsked(job, keyIds);
}

// One section through the decrypt and the encrypt call (DecryptCommandLine, EncryptCommandLine),
// one after the other.
void TRun::Section(TSectionJob& job) {
  const std::string decrypt = BeginSection(job);
  int32_t rc = 0;
  bool nameReadable = true;
  Watch.Start();
  try {
    rc = RunHiddenCapture(decrypt, "", &StatusLines, 65001, Ui);
  } catch (const TUserError& e) {
    // gpg passes non-ASCII name bytes raw; an old Latin-1 name only costs this section its
    // name. The decryption is asked again with a decoding that accepts every byte, so that
    // its result can still be judged.
    if (!IsDecodeError(e)) throw;
    nameReadable = false;
    RemoveGpgOutput(job.DecName);
    rc = RunHiddenCapture(decrypt, "", &StatusLines, 850, Ui);
  }
  const std::string encrypt = AfterDecrypt(job, rc, StatusLines, nameReadable);
  if (encrypt.empty()) return;
  if (Input.KeepSignatures) {
    const std::vector<std::string> oldStatus = StatusLines;
    return Rewrap(job, oldStatus, nameReadable ? 65001 : 850);
  }
  Driver.ProcessPendingEvents();
  Watch.Start();
  AfterEncrypt(job, RunConsoleProgram(encrypt, "", true, 0, false, nullptr, Ui));
}

// Keeps what the sender wrote for a section gpg has decrypted: gpg takes the encryption layer
// off (--unwrap), encrypts the inner packets as they are (--no-literal, not compressed again),
// and the new section must decrypt to the same plaintext, PLAINTEXT line (format, date, name)
// and signature as the old one did.
void TRun::Rewrap(TSectionJob& job, const std::vector<std::string>& oldStatus, int32_t codePage) {
  const std::string plain = JoinPath(job.Dir, "dec.tmp"), inner = JoinPath(job.Dir, "inner.tmp"),
                    armour = JoinPath(job.Dir, "new.asc"), check = JoinPath(job.Dir, "check.tmp");
  auto cleanUp = [&] {
    for (const std::string& f : {job.DecName, plain, inner, armour, check, job.EncName})
      DeleteIfThere(f);
  };
  auto fail = [&](const std::string& reason) {
    job.Reason = reason;
    job.Fate = TSectionFate::Failed;
    cleanUp();
  };
  // The plaintext goes back to the run's own name: an embedded name must not be one of ours.
  if (job.DecName != plain && !RenameFile(PathFromUtf8(job.DecName), PathFromUtf8(plain)).Ok())
    return fail(Tr("the plaintext could not be moved in the working folder"));
  job.DecName = plain;
  // The section file made way for the output of EncryptCommandLine's call: written again.
  WriteSectionFile(job.EncName, job.Bytes);
  int32_t exitCode = 0;
  std::vector<std::string> status;
  // Runs one gpg call; false when the section ended with it (its fate set).
  auto call = [&](const std::string& cmd, const std::string& output) {
    RemoveGpgOutput(output);
    Driver.ProcessPendingEvents();
    Watch.Start();
    int32_t rc = 0;
    try {
      rc = RunHiddenCapture(cmd, "", &status, codePage, Ui);
    } catch (const TUserError& e) {
      if (!IsDecodeError(e)) throw;
      fail(Tr("gpg's status lines could not be read"));
      return false;
    }
    if (rc == kRunStopped) {
      job.Fate = EndedByUs(&job.Reason);
      cleanUp();
      return false;
    }
    if (!RunSucceeded(rc)) {
      job.Fate = TSectionFate::GpgMissing;
      cleanUp();
      return false;
    }
    exitCode = rc & ~ExitCodeFlag;
    return true;
  };

  if (!call("gpg --output " + Quoted(inner) + " --status-fd 1 --unwrap -d " + Quoted(job.EncName),
            inner))
    return;
  if (exitCode != 0 || !UnwrappedInStatus(status) || !FileExists(PathFromUtf8(inner)))
    return fail(TrFormat("gpg could not take the encryption layer off (exit code %d)", exitCode));
  if (!call("gpg --output " + Quoted(armour) + " --status-fd 1 --no-literal -z 0 --armor -e -r " +
                Recipients() + " " + Quoted(inner),
            armour))
    return;
  if (exitCode != 0 || !EncryptedInStatus(status))
    return fail(TrFormat("gpg could not encrypt for the user ID \"%s\" (exit code %d)",
                         Input.UserId.c_str(), exitCode));
  job.Armour =
      FileExists(PathFromUtf8(armour)) ? ReadWorkFile(PathFromUtf8(armour)) : std::string();
  if (!IsCompleteArmour(job.Armour)) return fail(Tr("gpg wrote no complete armour"));
  DeleteIfThere(inner);

  // The proof: decrypted here, the new section gives what the old one gave.
  if (!call("gpg --output " + Quoted(check) + " --status-fd 1 -d " + Quoted(armour), check)) return;
  const int32_t rc = exitCode == 0 ? 0 : (exitCode | ExitCodeFlag);
  const TDecryptVerdict verdict = JudgeDecryption(status, rc, FileSizeOrMinus1(check));
  if (verdict.Kind != TDecryptVerdict::Decrypted)
    return fail(TrFormat(
        "the new section could not be test-decrypted: %s",
        verdict.Reason.empty() ? Tr("decryption failed").c_str() : verdict.Reason.c_str()));
  const TSectionFacts before = SectionFacts(oldStatus), after = SectionFacts(status);
  if (!AsAsked(job, after.KeyIds)) return cleanUp();
  if (ReadWorkFile(PathFromUtf8(check)) != ReadWorkFile(PathFromUtf8(plain)) ||
      PlaintextFields(status) != PlaintextFields(oldStatus) ||
      after.Signature != before.Signature || after.Signer != before.Signer)
    return fail(Tr("the new section does not decrypt to what the old one held"));
  cleanUp();
  job.Fate = TSectionFate::Replaced;
}

// Writes a finished section to the copy: its new armour, or its old bytes when it stays as it
// is. Returns false when the run ends here (stopped, or the section failed; reported).
bool TRun::Emit(TSectionJob& job, bool* gpgFailed) {
  switch (job.Fate) {
    case TSectionFate::Stopped:
      Files.Abandon();
      Result.Outcome = TRunOutcome::Stopped;
      return false;
    case TSectionFate::Failed:
      Record(job, TSectionOutcome::Failed);
      Files.Abandon();
      Driver.ReportError(
          SectionFailedText(MailFile, Index[job.K], static_cast<int32_t>(job.K), job.Reason) +
          LackedKeysHint(job));
      Result.Outcome = TRunOutcome::SectionFailed;
      return false;
    case TSectionFate::GpgMissing:
      // Reported once; the failed section and everything after it reach the copy unchanged.
      Driver.ReportError(Tr("Error calling GPG!"));
      *gpgFailed = true;
      if (Index[job.K].Part < 0) WriteUnchanged(job.Bytes);
      ClosePart();
      return true;
    case TSectionFate::Unchanged:
      Record(job, job.Kept);
      if (Index[job.K].Part < 0) WriteUnchanged(job.Bytes);
      PutArmour(job.K, nullptr, TArmourPlace());
      return true;
    case TSectionFate::Replaced:
      Record(job, TSectionOutcome::Replaced);
      if (!Files.Out && !StartCopy(Index[job.K].BeginOffset)) return false;
      PutArmour(job.K, &job.Armour, TArmourPlace(job.Bytes));
      return true;
  }
  return true;
}

int32_t TRun::Jobs() const {
  if (Input.Jobs > 0) return Input.Jobs;
  return DefaultJobs();
}

// gpg's multi-file modes take the user ID as one word among file names: one that the command
// line would split, or that reads as an option, could name a file outside the private folder.
bool TRun::CanGroup() const {
  auto plain = [](const std::string& id) {
    return !id.empty() && id[0] != '-' && id.find_first_of(" \t\r\n\"'\\") == std::string::npos;
  };
  return (Input.CheckOnly || plain(Input.UserId)) &&
         std::all_of(Input.MoreUserIds.begin(), Input.MoreUserIds.end(), plain);
}

// The recipients as the encryption names them: the user ID as typed, then "-r" and each further
// one.
std::string TRun::Recipients() const {
  std::string ids = Input.UserId;
  for (const std::string& id : Input.MoreUserIds) ids += " -r " + id;
  return ids;
}

// For a section that did not open because GnuPG holds none of its secret keys: a paragraph that
// names them and says how to bring them over from Thunderbird's own store; else "".
std::string TRun::LackedKeysHint(const TSectionJob& job) const {
  if (job.Opens || job.Facts.KeyIds.empty()) return {};
  const TSecretKeyCheck check = LackedSecretKeys({job.Facts.KeyIds}, Ui);
  if (check.GpgMissing || check.Missing.empty()) return {};
  return "\n\n" + NoSecretKeyText(check.Missing);
}

// A section gpg could not decrypt ends the run, unless it is to be kept as it is (and a check
// goes on in any case). A gpg that crashed said nothing about the section: that ends the run.
void TRun::Undecryptable(TSectionJob& job, const std::string& reason, int32_t exitCode) {
  job.Reason = reason;
  if (Input.CheckOnly || (Input.KeepUndecryptable && exitCode < 128)) {
    job.Fate = TSectionFate::Unchanged;
    job.Kept = Input.KeepUndecryptable ? TSectionOutcome::Kept : TSectionOutcome::Failed;
  } else {
    job.Fate = TSectionFate::Failed;
  }
}

// Adds a section to the report and to the counts.
void TRun::Record(const TSectionJob& job, TSectionOutcome outcome) {
  switch (outcome) {
    case TSectionOutcome::Replaced:
      ++Result.SectionsReplaced;
      break;
    case TSectionOutcome::SignedOnly:
    case TSectionOutcome::AlreadyForRecipient:
      ++Result.SectionsUnchanged;
      break;
    case TSectionOutcome::Kept:
      ++Result.SectionsKept;
      break;
    case TSectionOutcome::Failed:
      break;
  }
  TSectionReport& r = Result.Sections.emplace_back();
  r.Number = static_cast<uint32_t>(job.K + 1);
  r.Header = HeaderOf(Index[job.K]);
  r.Facts = job.Facts;
  if (outcome == TSectionOutcome::Replaced) r.NewKeyIds = job.NewKeyIds;
  r.Opens = job.Opens;
  r.Reason = job.Reason;
  if (Index[job.K].Part >= 0) r.Encoding = PartEncodingName(PartOf(Index[job.K]).Encoding);
  if (!RecipientKeyIds.empty())
    r.ForRecipient = EncryptedForExactly(job.Facts.KeyIds, RecipientKeyIds);
  r.Outcome = outcome;
}

// Copies the mail file up to `to`, the copy's own reads catching the start of section s's mail
// for the report: no read of its own that could fail unseen.
void TRun::CopyUpTo(uint64_t to, const TSectionSpan& s) {
  if (s.MailOffset != HeaderFrom) {
    HeaderFrom = s.MailOffset;
    HeaderBytes.clear();
    HeaderParsed = false;
  }
  const bool passes = s.MailOffset >= 0 && static_cast<uint64_t>(s.MailOffset) >= Pos;
  const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(s.MailOffset, 0));
  CopyStretch(In, &Pos, to, Files.Out.get(), Buffer, passes ? &HeaderBytes : nullptr, from,
              std::min(from + kHeaderBytes, s.BeginOffset));
}

// Returns section s's armour: its bytes in the file (read from `in` at its offset), or for a
// section inside an encoded mail part, its decoded lines (the part read once for all of them).
std::string TRun::SectionBytes(TInFile& in, const TSectionSpan& s) {
  if (s.Part < 0) {
    std::string bytes(static_cast<size_t>(s.EndOffset - s.BeginOffset), '\0');
    in.Seek(s.BeginOffset);
    if (in.Read(bytes.data(), bytes.size()) != bytes.size()) throw TUserError(kChangedText);
    return bytes;
  }
  if (Reading.Part != s.Part) LoadPart(s.Part, Reading);
  return Reading.Decoded.Text.substr(static_cast<size_t>(s.PartBegin),
                                     static_cast<size_t>(s.PartEnd - s.PartBegin));
}

// Reads and decodes an encoded part's body; it must still be the one scanned.
void TRun::LoadPart(int32_t part, TOpenPart& into) {
  const TMailPart& p = Input.Index->Parts[static_cast<size_t>(part)];
  TInFile again;
  again.Open(MailFile);
  if (!(again.Stamp() == Expected)) throw TUserError(kChangedText);
  into = TOpenPart{part, std::string(static_cast<size_t>(p.BodyEnd - p.BodyBegin), '\0')};
  again.Seek(p.BodyBegin);
  if (again.Read(into.Body.data(), into.Body.size()) != into.Body.size())
    throw TUserError(kChangedText);
  into.Decoded = DecodeBody(into.Body, p.Encoding, p.Charset);
  if (!into.Decoded.Problem.empty()) throw TUserError(kChangedText);
}

// Puts section k's new armour (none: it stays as it is) in its place: a raw section's straight
// into the copy, one inside an encoded part into the part, which is encoded back and written
// once its last section is done.
void TRun::PutArmour(size_t k, const std::string* armour, const TArmourPlace& place) {
  const TSectionSpan& s = Index[k];
  if (s.Part < 0) {
    if (armour) CopyArmour(*Files.Out, *armour, place);
    return;
  }
  if (Writing.Part != s.Part) {
    ClosePart();
    LoadPart(s.Part, Writing);
  }
  if (armour)
    Writing.Edits.push_back(TBodyEdit{s.PartBegin, s.PartEnd, ArmourInPlace(*armour, place)});
  if (k + 1 == Index.size() || Index[k + 1].Part != s.Part) ClosePart();
}

// Writes the open part's body, encoded back with its new armours, to the copy (if there is one
// yet), and goes on behind it.
void TRun::ClosePart() {
  if (Writing.Part < 0) return;
  const TMailPart& part = Input.Index->Parts[static_cast<size_t>(Writing.Part)];
  // The copy reached the part's body before its first section was put.
  if (Files.Out)
    Files.Out->Write(EncodeEditedBody(Writing.Body, part.Encoding, Writing.Decoded, Writing.Edits));
  In.Seek(Pos = part.BodyEnd);
  Writing = TOpenPart();
}

// The copy is begun only for the first section that is replaced, so that a run that replaces
// nothing writes nothing beside the mail file; it catches up with the bytes up to `upTo`.
// Returns false when the run ends here (the mail file changed; reported).
bool TRun::StartCopy(uint64_t upTo) {
  TInFile again;
  again.Open(MailFile);
  if (!(again.Stamp() == Expected)) {
    Files.Abandon();
    return Refuse(Tr(kChangedText));
  }
  Files.OutName = OutName;
  Files.Out = std::make_unique<TOutFile>();
  Files.Out->CreateNew(OutName);
  Files.OutCreated = true;
  uint64_t pos = 0;
  CopyStretch(again, &pos, upTo, Files.Out.get(), Buffer);
  return true;
}

// A section that stays as it is reaches the copy once there is one (else the file is read past).
void TRun::WriteUnchanged(std::string_view bytes) {
  if (Files.Out) Files.Out->Write(bytes);
}

// Returns the Date, From and Subject lines of section s's mail from the bytes caught for it.
std::vector<std::string> TRun::HeaderOf(const TSectionSpan& s) {
  if (s.MailOffset != HeaderFrom) return {};
  if (!HeaderParsed) {
    TMailText text;
    text.AssignView(HeaderBytes, false);
    HeaderLines = text.Empty() ? std::vector<std::string>() : MailHeaderOf(text, text.Count() - 1);
    HeaderParsed = true;
  }
  return HeaderLines;
}

// Asks gpg whether the user IDs name keys it can encrypt for, before anything is written. A
// gpg that cannot be started is left to the first section, which reports it as ever.
bool TRun::ProveRecipients() {
  std::vector<std::string> ids;
  if (!Input.CheckOnly || !Input.UserId.empty()) ids.push_back(Input.UserId);
  ids.insert(ids.end(), Input.MoreUserIds.begin(), Input.MoreUserIds.end());
  if (Index.empty() || ids.empty()) return true;
  Watch.Start();
  const TRecipientProof proof = cm::ProveRecipients(ids, Ui);
  if (proof.GpgMissing && Watch.TimedOut)
    return Refuse(TrFormat(
        "gpg did not answer within %d seconds when asked for the keys. Nothing was changed.",
        Input.GpgTimeoutSeconds));
  if (proof.GpgMissing) return true;
  if (!proof.Error.empty()) return Refuse(proof.Error);
  Result.Recipients = proof.Keys;
  for (const TGpgKey& key : proof.Keys) {
    std::vector<std::string> keyIds = key.EncryptionKeyIds;
    keyIds.push_back(key.KeyId);
    RecipientKeyIds.push_back(std::move(keyIds));
  }
  Driver.RecipientsProven(proof.Keys);
  return Input.CheckOnly || ProbeAddedKeys();
}

// A gpg.conf may add a reader to every encryption (encrypt-to, hidden-encrypt-to, a group):
// gpg encrypts a few bytes for the recipients once and lists whom for. The user hears of every
// such key before the first section, and only those keys may join the recipients of a new
// section. A recipient gpg refuses (an untrusted key) refuses the run here, before anything is
// written; a gpg that fails otherwise leaves it to the sections, which then fail.
// Returns false when the run was refused.
bool TRun::ProbeAddedKeys() {
  MakeWorkFolder();
  const std::string plain = JoinPath(TempDir, "probe.txt"), armour = plain + ".asc";
  {
    TOutFile out;
    out.Create(PathFromUtf8(plain));
    out.Write("probe\r\n");
    out.Close();
  }
  RemoveGpgOutput(armour);
  Watch.Start();
  // --batch makes gpg say in its status why it refuses a recipient, where the sections' own
  // command line would only fail at a question it cannot ask; it refuses the same recipients.
  std::vector<std::string> status;
  int32_t rc = 0;
  try {
    const std::string cmd = "gpg --output " + Quoted(armour) +
                            " --batch --status-fd 1 --armor -e -r " + Recipients() + " " +
                            Quoted(plain);
    rc = RunConsoleCapture("", cmd, "", true, false, 0, false, &status, 65001, Ui);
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
  AddedKeyIds = KeysBeyond(keyIds, RecipientKeyIds);
  if (AddedKeyIds.empty()) return true;
  std::string ids;
  for (const std::string& id : AddedKeyIds) ids += (ids.empty() ? "" : ", ") + id;
  Driver.Warn(
      TrFormat("gpg also encrypts for %s (set in gpg.conf): that key will open the new sections.",
               ids.c_str()));
  return true;
}

// Refuses the run when the probe's gpg ended with an error and named the recipients it would
// not encrypt for. Returns true when it did.
bool TRun::RefusedByProbe(int32_t rc, const std::vector<std::string>& status) {
  if (rc == 0 || (rc & ExitCodeFlag) == 0) return false;
  std::vector<std::string> ids = {Input.UserId};
  ids.insert(ids.end(), Input.MoreUserIds.begin(), Input.MoreUserIds.end());
  const std::string refusal = RefusedRecipients(status, ids, Result.Recipients);
  return !refusal.empty() && !Refuse(refusal);
}

// The sections from `first` that go into one group: an even share of those left among the
// groups left (so that the lanes end together), and no more than kGroupBytes of them unless one
// section alone is larger.
size_t TRun::GroupSize(size_t first, TGroupPlan& plan) const {
  const size_t left = Index.size() - first;
  const size_t want = std::max<size_t>((left + plan.Groups - 1) / std::max<size_t>(plan.Groups, 1), 1);
  size_t count = 0;
  uint64_t bytes = 0;
  while (count < want && first + count < Index.size()) {
    bytes += Index[first + count].EndOffset - Index[first + count].BeginOffset;
    if (count > 0 && bytes > kGroupBytes) break;
    ++count;
  }
  if (plan.Groups > 1) --plan.Groups;
  return count;
}

// Writes each section of a group to its folder and sets the call that decrypts them all.
void TRun::StartGroup(TSectionGroup& group, TInFile& sections, size_t first, size_t count) {
  // A folder left by an earlier group that could not be removed is used again.
  if (const TSysError error = MakeFolder(PathFromUtf8(group.Dir), false); !error.Ok())
    throw SystemIoError(error);
  // Each plaintext is named after its input, whatever a gpg.conf says about embedded names.
  group.Next(TGroupStage::Decrypt, " --status-fd 1 --no-use-embedded-filename --decrypt-files");
  group.Waiting = true;
  for (size_t i = 0; i < count; ++i) {
    TSectionJob& job = group.Jobs.emplace_back();
    job.K = first + i;
    // "<i>.asc" decrypts to "<i>"; a plaintext that is encrypted again moves to "<i>p/<name>".
    job.Dir = JoinPath(group.Dir, std::to_string(i));
    std::string bytes = SectionBytes(sections, Index[job.K]);
    job.Place = TArmourPlace(bytes);
    group.Bytes += bytes.size();
    std::vector<std::string> keyIds;
    if (!ArmourRecipients(bytes, &keyIds) || !Files.Lanes.MayTake(keyIds)) group.OwnAgent = true;
    job.EncName = job.Dir + ".asc";
    job.DecName = job.Dir;
    WriteSectionFile(job.EncName, bytes);
    if (Input.KeepSignatures) job.Bytes = std::move(bytes);  // written again for the unwrap
    group.Add(group.Jobs.size() - 1, job.EncName);
  }
}

// Starts the group's waiting call in lane `lane`: the user's own agent decrypts what a key
// would ask for.
void TRun::StartCall(TSectionGroup& group, size_t lane) {
  const bool decrypting = group.Stage == TGroupStage::Decrypt || group.Stage == TGroupStage::Proof;
  std::string cmd = "gpg" + Files.Lanes.Options(group.OwnAgent && decrypting ? SIZE_MAX : lane);
  cmd += group.Options;
  for (const std::string& file : group.Inputs) cmd.append(" ").append(Quoted(file));
  group.Waiting = false;
  group.Lane = lane;
  // The time-out is per section: a group of n may take n times as long.
  if (Input.GpgTimeoutSeconds > 0)
    group.Deadline = std::chrono::steady_clock::now() +
                     std::chrono::seconds(Input.GpgTimeoutSeconds) * group.Part.size();
  // In the group's folder: nothing gpg writes by a relative name lands outside it. A call that
  // cannot start ends at once, unproven: one by one says why.
  (void)group.Child.Start(cmd, group.Dir);  // its code comes back as Result()
}

// Judges a group's gpg call that has ended. Every section counts only by its own status lines
// (between FILE_START and FILE_DONE), its own output file and an exit code 0 of the call;
// anything else leaves the group unproven, and its sections are then done one by one.
void TRun::AfterGroupCall(TSectionGroup& group) {
  const TGroupStage stage = group.Stage;
  group.Stage = TGroupStage::Done;  // unless the stage sets the next call
  const int32_t rc = group.Child.Result();
  const std::string raw = group.Child.TakeOutput();
  group.Child = TChildProcess();
  if (!RunSucceeded(rc) || (rc & ~ExitCodeFlag) != 0) return;
  std::vector<std::vector<std::string>> perFile;
  try {
    if (!SplitPerFile(SplitTextLines(CapturedText(raw, 65001)), group.Inputs, &perFile)) return;
  } catch (const TUserError& e) {
    if (!IsDecodeError(e)) throw;
    return;  // an old Latin-1 name: one by one, where it costs only that section its name
  }
  const std::vector<size_t> part = group.Part;
  switch (stage) {
    case TGroupStage::Decrypt:
      return AfterGroupDecrypt(group, perFile);
    case TGroupStage::Encrypt:
      for (size_t i = 0; i < part.size(); ++i)
        if (!TakeGroupArmour(group.Jobs[part[i]], perFile[i], group.Jobs[part[i]].EncName)) return;
      break;
    case TGroupStage::Unwrap:
      return AfterGroupUnwrap(group, perFile);
    case TGroupStage::Rewrap:
      return AfterGroupRewrap(group, perFile);
    case TGroupStage::Proof:
      for (size_t i = 0; i < part.size(); ++i)
        if (!ProveKept(group.Jobs[part[i]], perFile[i], UnwrapName(group, part[i]))) return;
      break;
    case TGroupStage::Done:
      return;
  }
  group.Proven = true;
}

// The decryption of a group: each section judged as DecryptCommandLine's call is; those to be
// encrypted again go on to the next call.
void TRun::AfterGroupDecrypt(TSectionGroup& group,
                             const std::vector<std::vector<std::string>>& perFile) {
  if (Input.KeepSignatures)
    group.Next(TGroupStage::Unwrap, " --status-fd 1 --unwrap --decrypt-files");
  else
    group.Next(TGroupStage::Encrypt, " --status-fd 1 --armor -r " + Recipients() + " --encrypt-files");
  for (size_t j = 0; j < group.Jobs.size(); ++j) {
    TSectionJob& job = group.Jobs[j];
    const std::vector<std::string>& status = perFile[j];
    job.Facts = SectionFacts(status);
    const TDecryptVerdict verdict = JudgeDecryption(status, 0, FileSizeOrMinus1(job.DecName));
    job.Opens = verdict.Kind != TDecryptVerdict::Failed;
    job.Reason = verdict.Reason;
    const bool already = EncryptedForExactly(job.Facts.KeyIds, RecipientKeyIds);
    if (verdict.Kind == TDecryptVerdict::Failed && !already) return group.Next(TGroupStage::Done, {});
    if (already || verdict.Kind == TDecryptVerdict::NotEncrypted || Input.CheckOnly) {
      DeleteIfThere(job.DecName);
      if (already || verdict.Kind == TDecryptVerdict::NotEncrypted) job.Fate = TSectionFate::Unchanged;
      if (already) job.Kept = TSectionOutcome::AlreadyForRecipient;
      continue;  // in a check, a section that opens would be replaced
    }
    if (Input.KeepSignatures) {
      job.OldStatus = status;
      WriteSectionFile(UnwrapName(group, j) + ".asc", job.Bytes);
      group.Add(j, UnwrapName(group, j) + ".asc");
      continue;
    }
    // gpg adds ".asc" to the plaintext's name.
    if (!MovePlaintext(job, EmbeddedName(status))) return group.Next(TGroupStage::Done, {});
    job.EncName = job.DecName + ".asc";
    group.Add(j, job.DecName);
  }
  group.Waiting = !group.Inputs.empty();
  if (group.Inputs.empty()) {
    group.Stage = TGroupStage::Done;
    group.Proven = true;  // signed only, already for the recipients, or a check
  }
}

// The name of a kept section's unwrapped packets in its group ("u<i>"): its copy to unwrap is
// "u<i>.asc", whose name the new armour takes once the unwrap has ended, and the new armour
// decrypts to "u<i>" again for the proof, once the packets are encrypted.
std::string TRun::UnwrapName(const TSectionGroup& group, size_t j) {
  return JoinPath(group.Dir, "u" + std::to_string(j));
}

void TRun::AfterGroupUnwrap(TSectionGroup& group,
                            const std::vector<std::vector<std::string>>& perFile) {
  const std::vector<size_t> part = group.Part;
  group.Next(TGroupStage::Rewrap, " --status-fd 1 --no-literal -z 0 --armor -r " + Recipients() +
                                      " --encrypt-files");
  for (size_t i = 0; i < part.size(); ++i) {
    const std::string inner = UnwrapName(group, part[i]);
    if (!UnwrappedInStatus(perFile[i]) || !FileExists(PathFromUtf8(inner)))
      return group.Next(TGroupStage::Done, {});
    DeleteIfThere(inner + ".asc");  // gpg writes no output over a file that is there
    group.Add(part[i], inner);
  }
  group.Waiting = true;
}

void TRun::AfterGroupRewrap(TSectionGroup& group,
                            const std::vector<std::vector<std::string>>& perFile) {
  const std::vector<size_t> part = group.Part;
  group.Next(TGroupStage::Proof, " --status-fd 1 --no-use-embedded-filename --decrypt-files");
  group.OwnAgent = false;
  for (size_t i = 0; i < part.size(); ++i) {
    TSectionJob& job = group.Jobs[part[i]];
    const std::string inner = UnwrapName(group, part[i]);
    if (!EncryptedInStatus(perFile[i])) return group.Next(TGroupStage::Done, {});
    job.Armour = FileExists(PathFromUtf8(inner + ".asc")) ? ReadWorkFile(PathFromUtf8(inner + ".asc"))
                                                          : std::string();
    std::vector<std::string> keyIds;
    if (!IsCompleteArmour(job.Armour) || !ArmourRecipients(job.Armour, &keyIds))
      return group.Next(TGroupStage::Done, {});
    if (!Files.Lanes.MayTake(keyIds)) group.OwnAgent = true;
    DeleteIfThere(inner);
    group.Add(part[i], inner + ".asc");
  }
  group.Waiting = true;
}

// Takes a group's new armour for a section once its call's status lines, the armour itself and
// its session-key packets show it encrypted as asked; false leaves the group unproven.
bool TRun::TakeGroupArmour(TSectionJob& job, const std::vector<std::string>& status,
                           const std::string& armourFile) {
  DeleteIfThere(job.DecName);
  if (!EncryptedInStatus(status)) return false;
  job.Armour = FileExists(PathFromUtf8(armourFile)) ? ReadWorkFile(PathFromUtf8(armourFile))
                                                     : std::string();
  // Done again one by one, which names the fault.
  std::vector<std::string> keyIds;
  return IsCompleteArmour(job.Armour) && ArmourRecipients(job.Armour, &keyIds) &&
         AsAsked(job, keyIds);
}

// The proof of a kept section, as Rewrap makes it: decrypted here, the new armour gives the same
// plaintext, PLAINTEXT line and signature as the old one, for the keys asked for.
bool TRun::ProveKept(TSectionJob& job, const std::vector<std::string>& status,
                     const std::string& check) {
  const TDecryptVerdict verdict = JudgeDecryption(status, 0, FileSizeOrMinus1(check));
  const TSectionFacts before = SectionFacts(job.OldStatus), after = SectionFacts(status);
  const bool same = verdict.Kind == TDecryptVerdict::Decrypted && AsAsked(job, after.KeyIds) &&
                    ReadWorkFile(PathFromUtf8(check)) == ReadWorkFile(PathFromUtf8(job.DecName)) &&
                    PlaintextFields(status) == PlaintextFields(job.OldStatus) &&
                    after.Signature == before.Signature && after.Signer == before.Signer;
  DeleteIfThere(check);
  DeleteIfThere(job.DecName);
  if (same) job.Fate = TSectionFate::Replaced;
  return same;
}

// "Processing section: k" counts up in file order: k is the first section not yet written.
void TRun::Announce(size_t k) {
  if (Announced == k) {
    Driver.ProcessPendingEvents();
    return;
  }
  Announced = k;
  Driver.SetStatus(TrFormat("Processing section: %u", static_cast<unsigned>(k + 1)));
  Driver.Progress(static_cast<int32_t>(k + 1), static_cast<int32_t>(Index.size()));
  Driver.ProcessPendingEvents();
}

// Writes a proven group to the copy (a check: to the report), in file order, and removes its
// folder. Returns false when the run ends here (reported).
bool TRun::EmitGroup(TSectionGroup& group) {
  for (TSectionJob& job : group.Jobs) {
    Announce(job.K);
    const TSectionSpan& s = Index[job.K];
    const bool unchanged = job.Fate == TSectionFate::Unchanged;
    if (Input.CheckOnly) {
      ReadHeader(s);
      Record(job, unchanged ? job.Kept : TSectionOutcome::Replaced);
      continue;
    }
    CopyUpTo(unchanged && s.Part < 0 ? s.EndOffset : s.BeginOffset, s);
    Record(job, unchanged ? job.Kept : TSectionOutcome::Replaced);
    if (unchanged) {
      PutArmour(job.K, nullptr, job.Place);
      continue;
    }
    if (!Files.Out && !StartCopy(s.BeginOffset)) return false;
    if (s.Part < 0) In.Seek(Pos = s.EndOffset);
    PutArmour(job.K, &job.Armour, job.Place);
  }
  RemoveFolderTree(PathFromUtf8(group.Dir));
  return true;
}

// Sets up a lane per job, each with its own gpg-agent, once per run; a run that cannot have them
// goes on through the user's own agent, and says so.
void TRun::OpenLanes(size_t slots) {
  if (LanesTried) return;
  LanesTried = true;
  const std::string why = Files.Lanes.Open(JoinPath(TempDir, std::string(kLanesFolder)), slots);
  if (!why.empty())
    Result.Notes.push_back(TrFormat(
        "The sections went through your own gpg-agent alone, which is slower with RSA keys: the "
        "agents side by side could not be set up (%s).",
        why.c_str()));
}

// Returns a lane no call runs in, or SIZE_MAX.
size_t FreeLane(const std::vector<char>& busy) {
  for (size_t i = 0; i < busy.size(); ++i)
    if (!busy[i]) return i;
  return SIZE_MAX;
}

// Starts the calls that wait for a lane, in file order, and then new groups while lanes are
// free. The first section goes alone, and the others wait until gpg has decrypted it: a
// passphrase it asked for is then in the agent's cache. Asked side by side, the agent can prompt
// a second time while the first answer is still being checked.
void TRun::Launch(TGroupRound& round) {
  for (auto& group : round.Live) {
    const size_t lane = FreeLane(round.Busy);
    if (lane == SIZE_MAX) return;
    if (!group->Waiting) continue;
    round.Busy[lane] = 1;
    StartCall(*group, lane);
  }
  const size_t slots = round.Busy.size();
  while (round.Launching && round.Next < Index.size() && round.Live.size() < 2 * slots &&
         (round.Live.empty() || round.LiveBytes < kLiveBytes)) {
    const size_t lane = FreeLane(round.Busy);
    if (lane == SIZE_MAX) return;
    const TSectionGroup* first = round.Live.empty() ? nullptr : round.Live.front().get();
    if (round.Made == 1 && first && first->Stage == TGroupStage::Decrypt) return;
    auto group = std::make_unique<TSectionGroup>();
    // Folders are reused in turn; the one taken now was removed with its group.
    group->Dir = JoinPath(TempDir, "g" + std::to_string(round.Made++ % (2 * slots + 1)));
    const size_t count = round.Made == 1 ? 1 : GroupSize(round.Next, round.Plan);
    StartGroup(*group, round.Sections, round.Next, count);
    if (round.Made == 1) group->OwnAgent = true;
    round.Next += count;
    round.Busy[lane] = 1;
    StartCall(*group, lane);
    round.LiveBytes += group->Bytes;
    round.Live.push_back(std::move(group));
  }
}

// Judges the calls that have ended (or ran out of time) and frees their lanes.
void TRun::Harvest(TGroupRound& round) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& group : round.Live) {
    if (group->Lane == SIZE_MAX) continue;
    if (Input.GpgTimeoutSeconds > 0 && now >= group->Deadline) group->Child.Kill();
    if (group->Child.Running()) continue;
    round.Busy[group->Lane] = 0;
    group->Lane = SIZE_MAX;
    AfterGroupCall(*group);
    if (group->Stage == TGroupStage::Done && !group->Proven) round.Launching = false;
  }
}

// Groups of sections from `from` on, side by side, up to Jobs() calls at once, each through
// gpg's multi-file modes in a folder of its own. The copy is written in file order. The first
// group in file order that is not proven section by section ends the grouping: *resume is its
// first section and *count its size, and the run takes those sections one after the other with
// the single-section calls, so a failure is found, named and handled exactly as there (then
// groups go on after them). *resume is the number of sections when all were done. Returns false
// when the run ended (stopped; Result set).
bool TRun::RunInGroups(size_t from, size_t* resume, size_t* count) {
  const size_t n = Index.size(), slots = static_cast<size_t>(Jobs());
  TGroupRound round;
  round.Sections.Open(MailFile);  // read ahead of the copy, at the sections' offsets
  if (!(round.Sections.Stamp() == Expected)) throw TUserError(kChangedText);
  round.Busy.assign(slots, 0);
  round.Next = from;
  // As many groups as a multiple of the lanes, each at most kGroupSections, after the first.
  const size_t rest = n - from - 1;
  round.Plan.Groups = ((rest + kGroupSections - 1) / kGroupSections + slots - 1) / slots * slots;
  // A lane for each group at once; a few sections (a maildir message's) are not worth agents.
  if (rest >= 2) OpenLanes(std::min(slots, rest));
  *resume = n;
  *count = 0;
  auto endAll = [&round] {
    // The later groups' gpg calls end with them; no plaintext waits for the run's end.
    for (auto& group : round.Live) RemoveFolderTree(PathFromUtf8(group->Dir));
    round.Live.clear();
  };
  while (!round.Live.empty() || (round.Launching && round.Next < n)) {
    Launch(round);
    Announce(round.Live.front()->Jobs.front().K);
    std::vector<TChildProcess*> running;
    for (auto& group : round.Live)
      if (group->Lane != SIZE_MAX) running.push_back(&group->Child);
    // Short steps: the window's events are served between them, however long gpg takes.
    if (!running.empty()) TChildProcess::WaitAny(running, kParallelStepMs);
    Driver.ProcessPendingEvents();
    if (Driver.StopRequested()) {
      round.Live.clear();  // ends every gpg
      Files.Abandon();
      Result.Outcome = TRunOutcome::Stopped;
      return false;
    }
    Harvest(round);
    while (!round.Live.empty() && round.Live.front()->Stage == TGroupStage::Done) {
      TSectionGroup& done = *round.Live.front();
      if (!done.Proven) {
        *resume = done.Jobs.front().K;
        *count = done.Jobs.size();
        endAll();
        return true;
      }
      if (!EmitGroup(done)) {
        endAll();
        return false;
      }
      round.LiveBytes -= done.Bytes;
      round.Live.pop_front();
    }
  }
  return true;
}

// Puts the copy in place of the mail file. At every step a failure leaves the mail file and
// the earlier backups as they were: the old content gets the backup's working name before the
// copy takes the mail file's name, and the backup's own (free) name only after that.
bool TRun::Commit() {
  TOutFile& out = *Files.Out;
  // Every byte first: a write would clear the set-ID bits and capabilities just given.
  out.Flush(false);
  const TAttributeCopy kept = out.CopyAttributesFrom(MailFile);
  if (!kept.Error.Ok())
    throw TUserError("Cannot replace the mail file \"%s\". %s", MailFile.string(),
                     SystemIoError(kept.Error).Text());
  out.Flush(true);
  out.Close();
  StatusLines.clear();
  RemoveFolderTree(Files.WorkDir);
  // What would not go now is tried again when the run's files are given up.
  if (!GetNameInfo(Files.WorkDir).Ok()) Files.WorkDir.clear();

  // Our own lock goes first: closing its descriptor would also drop the fcntl lock taken next,
  // and Windows refuses to rename over a file that a handle holds. A second run that takes it
  // from now on finds the file changed.
  Lock->Release();
  // Mail delivery programs that honour the usual locks wait until the replacement is done.
  TSwapHold hold;
  if (const TSysError e = hold.Take(MailFile, !Input.MaildirMessage, kDeliveryWaitMs); !e.Ok()) {
    Files.Abandon();
    if (e.Busy())
      return Refuse(TrFormat(
          "\"%s\" is locked by another program (mail is being delivered, say). Nothing was "
          "changed; repeat the repair once it is done.",
          e.Path.string().c_str()));
    throw TUserError("Cannot replace the mail file \"%s\". %s", MailFile.string(),
                     SystemIoError(e).Text());
  }

  // New mail since the scan would be lost with the old content: keep the file as it is.
  TFileStamp now;
  if (!GetFileStamp(MailFile, &now).Ok() || !(now == Expected)) {
    Files.Abandon();
    return Refuse(Tr(kChangedText));
  }

  if (const TSysError e = LinkOrCopyFile(MailFile, NewBak); !e.Ok()) {
    DeleteIfThere(NewBak);
    throw TUserError("Cannot make the backup \"%s\". %s", BakName.string(),
                     SystemIoError(e).Text());
  }
  TFileStamp held;
  uint64_t linksBefore = 0;
  const bool watched = hold.Look(&held, &linksBefore);
  if (const TSysError e = ReplaceFileDurably(OutName, MailFile); !e.Ok()) {
    const TUserError failure("Cannot replace the mail file \"%s\". %s", MailFile.string(),
                             SystemIoError(e).Text());
    // The rename may have happened and only making it durable failed: then the old content
    // goes back under the mail file's name.
    if (FileExists(OutName)) {
      DeleteIfThere(NewBak);
      throw failure;
    }
    Files.OutCreated = false;
    PutOldContentBack(failure);
  }
  Files.OutCreated = false;  // it is the mail file now
  if (watched && !MovedAwayIntact(hold, linksBefore)) return false;
  if (const TSysError e = RenameFile(NewBak, BakName); !e.Ok())
    PutOldContentBack(
        TUserError("Cannot make the backup \"%s\". %s", BakName.string(), SystemIoError(e).Text()));
  const std::vector<std::string> notes = AttributeNotes(kept, MailFile.string());
  Result.Notes.insert(Result.Notes.end(), notes.begin(), notes.end());
  return true;
}

// After the replacement, the file it moved away must be the mail file as scanned: with no byte
// added since (a delivery that ignores the locks) and not moved elsewhere by another program
// (a maildir reader marking it read, which would leave the message twice). Otherwise the mail
// file goes back to what that program left, the repaired copy keeps its working name, and the
// run reports it (false). The older backup is untouched either way.
bool TRun::MovedAwayIntact(const TSwapHold& hold, uint64_t linksBefore) {
  TFileStamp after;
  uint64_t links = 0;
  if (!hold.Look(&after, &links)) return true;
  const bool movedElsewhere = links + 1 != linksBefore;
  const bool grew = after.Size != Expected.Size || after.MTimeNs != Expected.MTimeNs;
  if (!movedElsewhere && !grew) return true;
  const std::string mail = MailFile.string(), copy = OutName.string();
  if (movedElsewhere) {
    // The message lives on where the other program put it; the copy only leaves its name.
    if (const TSysError e = RenameFile(MailFile, OutName); !e.Ok())
      throw TUserError("Cannot replace the mail file \"%s\". %s", mail, SystemIoError(e).Text());
    DeleteIfThere(NewBak);
    return Refuse(TrFormat(
        "\"%s\" was moved or renamed by another program while it was being replaced (a mail "
        "program marked it as read, say). It was left where that program put it, and the "
        "repaired copy is kept as \"%s\". Repeat the repair.",
        mail.c_str(), copy.c_str()));
  }
  if (const TSysError e = LinkOrCopyFile(MailFile, OutName); !e.Ok())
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
    if (const TSysError e = hold.CopyTo(source); !e.Ok())
      throw TUserError("Cannot replace the mail file \"%s\". %s", mail, SystemIoError(e).Text());
  }
  if (const TSysError e = ReplaceFileDurably(source, MailFile); !e.Ok())
    throw TUserError("Cannot replace the mail file \"%s\". %s", mail, SystemIoError(e).Text());
  DeleteIfThere(NewBak);
  return Refuse(TrFormat(
      "New mail arrived in \"%s\" while it was being replaced. The mail file was put back as it "
      "is now, with the new mail, and the repaired copy is kept as \"%s\". Repeat the repair.",
      mail.c_str(), copy.c_str()));
}

// The copy has taken the mail file's name but the step after it failed: the old content goes
// back under the mail file's name and `failure` is raised. Only if even that fails does the
// repaired file stay, with the old one beside it under the backup's working name.
void TRun::PutOldContentBack(const TUserError& failure) {
  if (ReplaceFileDurably(NewBak, MailFile).Ok()) throw failure;
  throw TUserError(
      "The mail file was repaired, but its old content could not take the name "
      "\"%s\"; it is kept as \"%s\".",
      BakName.string(), NewBak.string());
}

// Thunderbird keeps appending to the file it holds open, and a second run would write the same
// copy: either refuses the run (false, reported).
bool TRun::TakeLock() {
  // Read-only is how a user keeps a mail file as it is, and the rename over it would not ask.
  if (!Input.AllowReadOnly && IsReadOnlyFile(MailFile).Value)
    return Refuse(TrFormat(
        "\"%s\" is read-only. Nothing was changed; make it writable, or pass --allow-read-only "
        "to repair it all the same.",
        MailFile.string().c_str()));
  if (ProfileInUse(MailFile))
    return Refuse(
        Tr("The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
           "first, then repair the mail file."));
  Lock = std::make_unique<TRunLock>();
  // A run that was just killed while it started gpg can hold the lock for a moment longer
  // (the half-started child has a copy of its descriptors until it runs gpg): ask again for up
  // to a second before calling the file busy.
  TSysError e = Lock->TryLock(MailFile);
  for (int i = 0; i < 20 && e.Busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e = Lock->TryLock(MailFile);
  }
  if (e.Busy())
    return Refuse(
        Tr("The mail file is being repaired already (in another window or program). Wait "
           "until that repair has ended."));
  if (!e.Ok())
    throw TUserError("Cannot open file \"%s\". %s", MailFile.string(), SystemIoError(e).Text());
  return true;
}

// Clears the names, makes the working folder and the copy, and opens the mail file for its
// second read; false when the run ends here (reported).
bool TRun::Prepare() {
  if (!CheckNames() || !ProveRecipients()) return false;
  MakeWorkFolder();

  // The section file proves the folder is writable; the copy waits for the first section that
  // is replaced.
  {
    TOutFile enc;
    enc.Create(PathFromUtf8(EncName));
    enc.Close();
  }
  DeleteIfThere(PlainName);

  // The file is read a second time, block by block: it must still be the one scanned.
  In.Open(MailFile);
  if (!(In.Stamp() == Expected)) {
    Files.Abandon();
    return Refuse(Tr(kChangedText));
  }
  Buffer.assign(kCopyBlockBytes, '\0');
  return true;
}

// The sections from `first` up to `end`, one after the other, each with a decrypt and an
// encrypt call of its own. Returns false when the run ended (stopped, or a section failed;
// Result set).
bool TRun::RunOneByOne(size_t first, size_t end, bool* gpgFailed) {
  for (int32_t k = static_cast<int32_t>(first); k < static_cast<int32_t>(end) && !*gpgFailed; ++k) {
    if (Driver.StopRequested()) {
      Files.Abandon();
      Result.Outcome = TRunOutcome::Stopped;
      return false;
    }
    const TSectionSpan& s = Index[static_cast<size_t>(k)];
    // A gpg run usually ends within the runner's first 100 ms wait, so the runner would never
    // pump: without the events served here (and before the encryption) the window would neither
    // paint the status nor react for the whole run. A section a group already announced is not
    // announced twice.
    Announce(static_cast<size_t>(k));

    CopyUpTo(s.BeginOffset, s);
    TSectionJob job;
    job.K = static_cast<size_t>(k);
    job.Dir = TempDir;
    job.Bytes = SectionBytes(In, s);
    if (s.Part < 0) Pos = s.EndOffset;
    Section(job);
    if (!Emit(job, gpgFailed)) return false;
  }
  return true;
}

// Reads the start of section s's mail for a check's report (the copy catches it in a repair).
void TRun::ReadHeader(const TSectionSpan& s) {
  if (s.MailOffset < 0 || s.MailOffset == HeaderFrom) return;
  HeaderFrom = s.MailOffset;
  HeaderParsed = false;
  HeaderBytes.assign(
      static_cast<size_t>(std::min(s.BeginOffset - static_cast<uint64_t>(s.MailOffset), kHeaderBytes)),
      '\0');
  In.Seek(static_cast<uint64_t>(s.MailOffset));
  if (In.Read(HeaderBytes.data(), HeaderBytes.size()) != HeaderBytes.size())
    throw TUserError(kChangedText);
}

// Test-decrypts the sections from `first` up to `end`, one after the other, and reports each.
// Returns false when the check ended (stopped, or gpg could not be called; Result set).
bool TRun::CheckOneByOne(size_t first, size_t end) {
  for (size_t k = first; k < end; ++k) {
    if (Driver.StopRequested()) {
      Result.Outcome = TRunOutcome::Stopped;
      return false;
    }
    Announce(k);
    const TSectionSpan& s = Index[k];
    ReadHeader(s);
    TSectionJob job;
    job.K = k;
    job.Dir = TempDir;
    job.Bytes = SectionBytes(In, s);
    Section(job);
    switch (job.Fate) {
      case TSectionFate::Stopped:
        Result.Outcome = TRunOutcome::Stopped;
        return false;
      case TSectionFate::GpgMissing:
        return Refuse(Tr("Error calling GPG!"));
      case TSectionFate::Failed:  // a time-out
        Record(job, Input.KeepUndecryptable ? TSectionOutcome::Kept : TSectionOutcome::Failed);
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
  const size_t n = Index.size();
  const bool grouping = Jobs() > 1 && n > 1 && CanGroup();
  for (size_t first = 0; first < n && !*gpgFailed;) {
    size_t resume = first, count = n - first;
    if (grouping && !RunInGroups(first, &resume, &count)) return false;
    if (resume >= n) break;
    if (Input.CheckOnly ? !CheckOneByOne(resume, resume + count)
                        : !RunOneByOne(resume, resume + count, gpgFailed))
      return false;
    first = resume + count;
  }
  return true;
}

// Test-decrypts every section and reports each; nothing is written but the working files in
// the private folder, removed with it.
TRunResult TRun::Check() {
  if (!ProveRecipients()) return Result;
  MakeWorkFolder();
  In.Open(MailFile);
  if (!(In.Stamp() == Expected)) {
    Refuse(Tr(kChangedText));
    return Result;
  }
  bool gpgFailed = false;
  if (!RunAll(&gpgFailed)) return Result;
  Driver.SetStatus(Tr("Done!"));
  Result.BackupFile.clear();
  Result.Outcome = TRunOutcome::Done;
  return Result;
}

// No section was replaced: the mail file, its backup and the names beside it stay exactly as
// they were. A gpg that could not be called makes it a failure.
TRunResult TRun::NothingReplaced(bool gpgFailed) {
  In = TInFile();
  Files.Abandon();
  Driver.SetStatus(Tr("Nothing was changed"));
  Result.Outcome = gpgFailed ? TRunOutcome::NotReplaced : TRunOutcome::Unchanged;
  return Result;
}

TRunResult TRun::Execute() {
  // The file that links lead to is the one repaired (and whose profile is checked); the links
  // stay as they are.
  std::filesystem::path real = RealPath(Input.MailFile).Value;
  MailFile = real.empty() ? Input.MailFile : real;
  OutName =
      PathFromUtf8(Input.CopyName.empty() ? WorkingCopyName(MailFile.string()) : Input.CopyName);
  ChooseBackup();
  Ui.ProcessMessages = [this] { Driver.ProcessPendingEvents(); };
  Ui.ShowTextWindow = [this](const std::string& title, const std::string& shown) {
    if (!shown.empty()) Driver.ShowText(title, shown);
  };
  Ui.StopRequested = [this] { return Watch.Stop(); };
  if (Input.CheckOnly) return Check();
  if (Index.empty()) {
    // A copy would be the same bytes, and a backup would only cost the older one.
    Driver.SetStatus(Tr("No encrypted sections: nothing to do"));
    Result.Outcome = TRunOutcome::Unchanged;
    return Result;
  }
  if (!TakeLock() || !Prepare()) return Result;

  bool gpgFailed = false;
  if (!RunAll(&gpgFailed)) return Result;
  if (!Files.Out) return NothingReplaced(gpgFailed);
  ClosePart();
  CopyStretch(In, &Pos, Input.Index->Size, Files.Out.get(), Buffer);
  // Windows renames nothing over a file that is open.
  In = TInFile();

  if (!Commit()) return Result;

  Result.Outcome = gpgFailed ? TRunOutcome::DoneAfterGpgError : TRunOutcome::Done;
  // "Done!" only when every section was replaced; else the counts say what was.
  Driver.SetStatus(RunStatusText(Result));
  return Result;
}

}  // namespace

TRunResult RepairMailFile(const TRunInput& input, TRunDriver& driver) {
  return TRun(input, driver).Execute();
}

namespace {

// True when the report's section is in the new file: a run that ended before its swap replaced
// none of its sections (a maildir's earlier messages stay repaired).
bool InNewFile(const TRunResult& result, const TSectionReport& r) {
  if (r.Outcome != TSectionOutcome::Replaced) return false;
  if (result.Outcome == TRunOutcome::Done || result.Outcome == TRunOutcome::DoneAfterGpgError)
    return true;
  return !r.File.empty() && r.File != result.Sections.back().File;
}

bool IsMaildirResult(const TRunResult& result) {
  return !result.Sections.empty() && !result.Sections.front().File.empty();
}

}  // namespace

int32_t ReplacedCount(const TRunResult& result) {
  int32_t n = 0;
  for (const TSectionReport& r : result.Sections) n += InNewFile(result, r) ? 1 : 0;
  return n;
}

bool EverySectionReplaced(const TRunResult& result) {
  return (result.Outcome == TRunOutcome::Done) && !result.Sections.empty() &&
         ReplacedCount(result) == static_cast<int32_t>(result.Sections.size());
}

namespace {

// RunSummaryText; nothingFirst also opens an unchanged run with "Nothing was changed." in place
// of "Replaced: 0.".
std::string SummaryText(const TRunResult& result, bool checkOnly, bool nothingFirst) {
  unsigned count[5] = {};
  for (const TSectionReport& r : result.Sections) ++count[static_cast<size_t>(r.Outcome)];
  // Sections re-encrypted in a run that then ended unswapped were never written.
  if (!checkOnly) count[0] = static_cast<unsigned>(ReplacedCount(result));
  const bool nothingWritten =
      !checkOnly && count[0] == 0 &&
      (nothingFirst || result.Outcome == TRunOutcome::SectionFailed ||
       result.Outcome == TRunOutcome::Stopped || result.Outcome == TRunOutcome::NotReplaced);
  // The counts that are not 0, the replaced ones always.
  const char* const repairKeys[5] = {
      TrKey("Replaced: %u."), TrKey("Kept as they are, only signed: %u."),
      TrKey("Kept as they are, already for the recipient: %u."),
      TrKey("Kept as they are, could not be decrypted: %u."), TrKey("Failed: %u.")};
  const char* const checkKeys[5] = {
      TrKey("Would be replaced: %u."), TrKey("Would be kept, only signed: %u."),
      TrKey("Would be kept, already for the recipient: %u."), TrKey("Cannot be decrypted: %u."),
      TrKey("Cannot be decrypted: %u.")};
  if (checkOnly) count[3] += count[4], count[4] = 0;
  std::string text = nothingWritten ? Tr("Nothing was changed.") : std::string();
  for (size_t i = 0; i < 5; ++i) {
    if ((i > 0 || nothingWritten) && count[i] == 0) continue;
    if (!text.empty()) text += ' ';
    text += TrFormat(checkOnly ? checkKeys[i] : repairKeys[i], count[i]);
  }
  for (const TSectionReport& r : result.Sections) {
    if (r.Outcome != TSectionOutcome::Kept && r.Outcome != TSectionOutcome::Failed) continue;
    // Names and header lines are the sender's: shown with their controls escaped.
    if (!r.File.empty()) text += "\n" + ControlsEscaped(r.File) + ":";
    const char* key = checkOnly ? TrKey("Section %u cannot be decrypted: %s.")
                      : r.Outcome == TSectionOutcome::Kept
                          ? TrKey("Section %u was kept as it is: %s.")
                          : TrKey("Section %u failed: %s.");
    text += "\n" + TrFormat(key, r.Number, ControlsEscaped(r.Reason).c_str());
    for (const std::string& header : r.Header) text += "\n    " + ControlsEscaped(header);
  }
  for (const std::string& note : result.PartNotes) text += "\n" + note;
  return text;
}

}  // namespace

std::string RunSummaryText(const TRunResult& result, bool checkOnly) {
  return SummaryText(result, checkOnly, false);
}

std::string RunStatusText(const TRunResult& result) {
  if (EverySectionReplaced(result)) return Tr("Done!");
  switch (result.Outcome) {
    case TRunOutcome::Stopped:
      return Tr("Stopped: nothing was changed.");
    case TRunOutcome::NotReplaced:
      return Tr("Nothing was changed");
    case TRunOutcome::Unchanged:
      return result.Sections.empty() ? Tr("No encrypted sections: nothing to do")
                                     : Tr("Nothing was changed");
    default:
      break;
  }
  const std::string summary = RunSummaryText(result);
  return summary.substr(0, summary.find('\n'));
}

std::string NextStepsText(int32_t replaced) {
  if (replaced <= 0) return {};
  return Tr(
      "Next: Thunderbird reads the folder again by itself. To check a mail, open it in "
      "Thunderbird. Once the mails open with the new key, the old file can be deleted.");
}

std::string NextStepsLines(int32_t replaced) {
  // The viewer does not wrap.
  std::string next = NextStepsText(replaced);
  for (size_t at = 0; (at = next.find(". ", at)) != std::string::npos;) next.replace(at, 2, ".\n");
  return next;
}

std::string RunEndText(const TRunResult& result) {
  const int32_t replaced = ReplacedCount(result);
  std::string text;
  if (EverySectionReplaced(result))
    text = replaced == 1 ? Tr("Done: the encrypted section was replaced.")
                         : TrFormat("Done: all %u encrypted sections were replaced.",
                                    static_cast<unsigned>(replaced));
  else if (result.Outcome == TRunOutcome::Stopped && replaced == 0)
    text = Tr("Stopped: nothing was changed.");
  else if (result.Sections.empty())
    text = RunStatusText(result);
  else
    text = SummaryText(result, false, true);
  // The summary ends with what was found inside encoded mail parts; the other texts do not.
  if (text.find('\n') == std::string::npos || EverySectionReplaced(result))
    for (const std::string& note : result.PartNotes) text += "\n" + note;
  if (replaced == 0) return text;
  text += "\n\n" + Tr("The new sections are encrypted to:");
  for (const TGpgKey& key : result.Recipients) text += "\n    " + KeyLine(key);
  if (!result.BackupFile.empty())
    text +=
        "\n\n" + TrFormat(IsMaildirResult(result) ? TrKey("The old messages are kept in \"%s\".")
                                                  : TrKey("The old mail file is kept as \"%s\"."),
                          result.BackupFile.c_str());
  return text + "\n\n" + NextStepsLines(replaced);
}

namespace {

// Makes a folder only the user can open; false when it cannot be made, and when something
// other than a plain folder (a link, say) holds the name: backups never go through a link.
bool MakeBackupFolder(const std::filesystem::path& dir) {
  const TSysResult<TNameInfo> info = GetNameInfo(dir);
  if (info.Ok()) return info.Value.Kind == TNameKind::Folder;
  if (KindOfSystemCode(info.Error.Code) != TSysCodeKind::NotFound) return false;
  return MakeFolder(dir, true).Ok();
}

}  // namespace

bool IsMaildir(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder / "cur", ec) &&
         std::filesystem::is_directory(folder / "new", ec);
}

std::string MaildirBackupFolder(const std::string& maildir) {
  const std::filesystem::path path = PathFromUtf8(maildir).lexically_normal();
  const std::filesystem::path dir = path.has_filename() ? path : path.parent_path();
  return (dir.parent_path() / PathFromUtf8("." + dir.filename().string() + ".bak")).string();
}

TRunResult RepairMaildir(const TRunInput& input, TRunDriver& driver) {
  const std::filesystem::path maildir = input.MailFile;
  const std::string backups = MaildirBackupFolder(maildir.string());
  const std::filesystem::path backupDir = PathFromUtf8(backups);
  TRunResult total;
  total.BackupFile = backups;
  // Thunderbird makes tmp/ only when it first needs it.
  if (!input.CheckOnly && !MakeBackupFolder(maildir / "tmp"))
    throw TUserError("Cannot create the folder \"%s\".", (maildir / "tmp").string());
  for (const char* sub : {"cur", "new"}) {
    std::vector<std::filesystem::path> messages;
    for (const TFolderEntry& e : ListFolder(maildir / sub).Value) {
      if (e.Name.string()[0] == '.') continue;
      if (e.Kind == TNameKind::File) messages.push_back(maildir / sub / e.Name);
      // A link is never followed out of the maildir, and never passed over without a word.
      if (e.Kind == TNameKind::Link && !input.CheckOnly)
        total.Notes.push_back(TrFormat("\"%s\" is a symbolic link: that message was not repaired.",
                                       (std::string(sub) + "/" + e.Name.string()).c_str()));
    }
    std::sort(messages.begin(), messages.end());
    for (const std::filesystem::path& message : messages) {
      const TMailIndex index = ScanMailFile(message);
      if (index.Sections.empty()) continue;  // nothing to change: no copy, no backup
      if (!input.CheckOnly) {
        // Made private: the old messages are as secret as the maildir's.
        for (const std::filesystem::path& dir : {backupDir, backupDir / sub})
          if (!MakeBackupFolder(dir))
            throw TUserError("Cannot create the backup folder \"%s\".", dir.string());
      }
      TRunInput one = input;
      one.MailFile = message;
      one.Index = &index;
      // The copy waits in tmp/, where maildir readers never look, and is renamed into place.
      one.CopyName = (maildir / "tmp" / message.filename()).string();
      one.BackupFile = (backupDir / sub / message.filename()).string();
      one.MaildirMessage = true;
      TRunResult r = RepairMailFile(one, driver);
      total.SectionsReplaced += r.SectionsReplaced;
      total.SectionsUnchanged += r.SectionsUnchanged;
      total.SectionsKept += r.SectionsKept;
      if (total.Recipients.empty()) total.Recipients = r.Recipients;
      total.Notes.insert(total.Notes.end(), r.Notes.begin(), r.Notes.end());
      for (TSectionReport& s : r.Sections) {
        s.File = std::string(sub) + "/" + message.filename().string();
        total.Sections.push_back(std::move(s));
      }
      if (r.Outcome != TRunOutcome::Done && r.Outcome != TRunOutcome::Unchanged) {
        total.Outcome = r.Outcome;
        return total;
      }
    }
  }
  if (input.CheckOnly) total.BackupFile.clear();
  if (!input.CheckOnly && total.SectionsReplaced == 0) total.Outcome = TRunOutcome::Unchanged;
  return total;
}

int32_t DefaultJobs() {
  // One lane per core this process may use (bench/limits.sh); beyond kMostDefaultJobs the
  // lanes' gpg starts cost more than they share out.
  return std::clamp<int32_t>(UsableCores(), 1, kMostDefaultJobs);
}

}  // namespace cm
