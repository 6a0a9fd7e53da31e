// The repair of an IMAP account: the server's messages go through the mail-file run in groups,
// staged as one private mbox, and only a repaired copy that the server proves it stored replaces
// an original.
#include "repair/ImapRepair.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>

#include "env/PathNames.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "imap/ImapClient.h"
#include "os/FileSys.h"
#include "os/ProcessInfo.h"
#include "repair/run/RunFiles.h"

namespace cm {
namespace {

constexpr std::string_view kArmourMark = "-----BEGIN PGP";
constexpr std::string_view kStageMark = "From - cryptmend ";

bool IsFromLine(std::string_view text, size_t at) {
  size_t k = at;
  while (k < text.size() && text[k] == '>') ++k;
  return text.compare(k, 5, "From ") == 0;
}

// True when a message's bytes may hold a section: the mark as it stands, or as base64 ("---" at
// one of three offsets is always whole in it) or quoted-printable writes it.
bool MayHoldSection(std::string_view bytes) {
  return bytes.find(kArmourMark) != std::string_view::npos ||
         bytes.find("LS0t") != std::string_view::npos ||
         bytes.find("=2D") != std::string_view::npos;
}

std::string LineEndOf(std::string_view message) {
  const size_t lf = message.find('\n');
  return lf != std::string_view::npos && lf > 0 && message[lf - 1] == '\r' ? "\r\n" : "\n";
}

// SHA-256 of what a message is outside the bytes a run may rewrite: two messages with the same
// one differ at most in their sections.
std::string SkeletonHash(std::string_view text, uint64_t begin, uint64_t end,
                         const std::vector<std::pair<uint64_t, uint64_t>>& rewritten) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  uint64_t at = begin;
  for (const auto& [from, to] : rewritten) {
    if (to <= begin || from >= end) continue;
    (void)EVP_DigestUpdate(ctx.get(), text.data() + at, from - at);
    (void)EVP_DigestUpdate(ctx.get(), "\0section\0", 9);
    at = to;
  }
  (void)EVP_DigestUpdate(ctx.get(), text.data() + at, end - at);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  (void)EVP_DigestFinal_ex(ctx.get(), digest, &n);
  return std::string(reinterpret_cast<char*>(digest), n);
}

// "From - Sat Jan 02 00:26:39 2027": the separator line Thunderbird writes, from the date.
std::string SeparatorFor(const TImapDate& d) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const year_month_day ymd{year(d.Year), month(static_cast<unsigned>(d.Month)),
                           day(static_cast<unsigned>(d.Day))};
  const unsigned wd = ymd.ok() ? weekday(sys_days(ymd)).c_encoding() : 0;
  char text[64];
  snprintf(text, sizeof text, "From - %s %s %02d %02d:%02d:%02d %04d", kDays[wd],
           kMonths[(d.Month >= 1 && d.Month <= 12) ? d.Month - 1 : 0], d.Day, d.Hour, d.Minute,
           d.Second, d.Year);
  return text;
}

// A name the server gave, made safe to show: no control characters.
std::string Shown(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The sizes of a folder's groups: none above limit, and a small last one, so that little is
// left to upload when gpg has nothing more to do (each group is uploaded while the next one is
// re-encrypted).
std::vector<size_t> GroupSizes(size_t n, size_t limit) {
  limit = std::max<size_t>(limit, 1);
  if (n <= 1) return {n};
  const size_t tail = std::max<size_t>(1, std::min(n, limit) / 5);
  const size_t rest = n - tail;
  const size_t groups = (rest + limit - 1) / limit;
  std::vector<size_t> sizes;
  for (size_t g = 0; g < groups; ++g) sizes.push_back(rest / groups + (g < rest % groups ? 1 : 0));
  sizes.push_back(tail);
  return sizes;
}

bool HasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::any_of(flags.begin(), flags.end(),
                     [&](const std::string& f) { return EqualsNoCase(f, flag); });
}

// One message of a group: where its bytes lie in the staged mbox.
struct TStaged {
  TImapMessage Message;    // Bytes emptied once staged: the staged text holds them
  uint64_t Separator = 0;  // the first byte of its separator line
  uint64_t Begin = 0, End = 0;
  bool AddedEnd = false;  // a line end was added to a last line without one
  std::string MessageId;
  std::string Eol;
};

// A message of a group that the run changed, on its way to the server.
struct TUpload {
  TStaged Staged;  // its bytes are in the group's staged text, not here
  std::string Repaired;
  bool Paired = false;    // an earlier run stored this copy already: only the original goes
  bool Skip = false;      // gone from the folder since it was fetched
  uint32_t NewUid = 0;    // of the stored copy
  bool Named = false;     // NewUid is what the server answered the upload with (UIDPLUS)
  bool Verified = false;  // fetched back the same, byte for byte
};

// A group's upload: stored, fetched back, compared, originals removed. It runs on a session of
// its own while the run goes on with the next group, so the server's time per stored message
// (it syncs each to its disk) overlaps gpg's.
struct TUploadJob {
  std::string Folder;
  std::vector<TUpload> Items;
  uint32_t* HighestUid = nullptr;  // without UIDPLUS: the highest UID known before our appends
  std::future<void> Running;
  uint32_t Repaired = 0, Finished = 0, LeftDeleted = 0;
  std::vector<std::string> Notes;
  std::string Bad;  // why a stored copy was not trusted
  std::exception_ptr Failure;
};

struct TFolderRun {
  std::string Folder;
  TFolderState State;
  uint32_t HighestUid = 0;  // the highest UID known to exist before our next append
  // Repaired copies in this folder (Message-ID, skeleton hash) -> UID: what a cut-off run
  // stored but did not finish.
  std::map<std::string, uint32_t> Copies;
  std::unique_ptr<TOutFile> Backup;
  std::filesystem::path BackupPath;
  uint32_t Total = 0, Done = 0;
};

class TImapRun {
 public:
  TImapRun(const TImapInput& input, TRunDriver& driver) : In(input), Driver(driver) {}
  ~TImapRun() {
    if (Pending && Pending->Running.valid()) Pending->Running.wait();
  }
  TImapResult Run();

 private:
  bool RunFolder(const std::string& folder);
  std::vector<uint32_t> Candidates(std::vector<uint32_t>* sure);
  bool RunGroup(TFolderRun& f, std::vector<TStaged>& group);
  void StartUpload(TFolderRun& f, std::vector<TUpload> items);
  bool FinishUpload();
  void KeepOriginal(TFolderRun& f, const TStaged& s, std::string_view bytes);
  void AddReports(TRunResult& r, const TMailIndex& index, const std::vector<TStaged>& group,
                  const std::string& folder);
  bool CheckOnly() const { return In.Run.CheckOnly; }

  const TImapInput& In;
  TRunDriver& Driver;
  TImapClient Client;
  TImapResult Result;
  std::filesystem::path Work;  // private: the staged groups
  std::filesystem::path BackupDir;
  // The session that uploads a group while the next one is fetched and re-encrypted; none
  // when the server has no UIDPLUS or takes no second session: then the run's own uploads.
  std::unique_ptr<TImapClient> Uploader;
  std::string UploaderFolder;
  bool UploaderRefused = false;
  std::unique_ptr<TUploadJob> Pending;
};

TImapResult TImapRun::Run() {
  Client.SetWaitHook([this] { Driver.ProcessPendingEvents(); });
  Client.Connect(In.Url, In.CaFile, In.TimeoutSeconds);
  Client.Login(In.Password);
  const std::vector<std::string> folders =
      In.Url.Folder.empty() ? Client.Folders() : std::vector<std::string>{In.Url.Folder};
  if (!CheckOnly()) {
    const std::filesystem::path root =
        In.BackupRoot.empty() ? DefaultImapBackupRoot() : In.BackupRoot;
    BackupDir = ImapBackupFolder(root, In.Url);
    for (const std::filesystem::path& dir : {root, BackupDir})
      if (!MakeBackupFolder(dir))
        throw TUserError("Cannot create the backup folder \"%s\".", dir.string());
    Result.BackupFolder = BackupDir.string();
    Driver.SetStatus(TrFormat("The originals are kept in \"%s\".", Result.BackupFolder.c_str()));
  }
  // Named as the run's own working folders, so that the next run removes it when this process
  // was killed.
  const TSysResult<std::filesystem::path> work = MakePrivateFolder(
      PathFromUtf8(TempFolder()), "run-" + std::to_string(CurrentProcessId()) + "-imap-");
  if (!work.Ok()) throw CannotOpenFileError(work.Error);
  Work = work.Value;
  try {
    for (const std::string& folder : folders)
      if (!RunFolder(folder)) break;
  } catch (const TImapError& e) {
    Result.Error = e.what();
    Result.Run.Outcome = TRunOutcome::NotReplaced;
    // What the other session finished still counts; its own failure says no more than this.
    try {
      (void)FinishUpload();
    } catch (const TImapError&) {
    }
  } catch (...) {
    RemoveFolderTree(Work);
    throw;
  }
  RemoveFolderTree(Work);
  if (Result.Error.empty()) {
    if (Uploader) Uploader->Logout();
    Client.Logout();
  }
  TRunResult& total = Result.Run;
  if (!CheckOnly() && total.Outcome == TRunOutcome::Done &&
      Result.MessagesRepaired + Result.MessagesFinished == 0)
    total.Outcome = TRunOutcome::Unchanged;
  if (CheckOnly())
    total.BackupFile.clear();
  else
    total.BackupFile = Result.BackupFolder;
  return Result;
}

// Servers search the text parts of a message only (dovecot passes over an
// application/octet-stream part, which is where PGP/MIME keeps its armour, and over other
// attachments), so a message of a multipart or application type is a candidate too when one of
// its parts may be an armour the search did not look into; its bytes decide once it is
// fetched. *sure gets the messages the server found the mark in.
std::vector<uint32_t> TImapRun::Candidates(std::vector<uint32_t>* sure) {
  *sure = Client.SearchBody(std::string(kArmourMark));
  std::vector<uint32_t> typed;
  for (const char* type : {"multipart/", "application/"})
    for (uint32_t uid : Client.SearchHeader("Content-Type", type)) typed.push_back(uid);
  std::sort(typed.begin(), typed.end());
  typed.erase(std::unique(typed.begin(), typed.end()), typed.end());
  std::vector<uint32_t> uids = *sure;
  // Their structure only, a few hundred at a time: pictures, documents and archives are no
  // armour.
  constexpr size_t kAtOnce = 500;
  for (size_t at = 0; at < typed.size(); at += kAtOnce) {
    const std::vector<uint32_t> part(typed.begin() + at,
                                     typed.begin() + std::min(typed.size(), at + kAtOnce));
    for (const auto& [uid, types] : Client.OtherPartTypes(part))
      if (std::any_of(types.begin(), types.end(), [](const std::string& t) {
            return t == "application/octet-stream" || t.rfind("application/pgp", 0) == 0;
          }))
        uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

bool TImapRun::RunFolder(const std::string& folder) {
  TFolderRun f;
  f.Folder = folder;
  f.State = Client.Open(folder, CheckOnly());
  f.HighestUid = f.State.UidNext > 0 ? f.State.UidNext - 1 : 0;
  std::vector<uint32_t> sure;  // the server found the mark in them
  std::vector<uint32_t> uids = In.SearchEveryMessage ? Client.SearchAll() : Candidates(&sure);
  // Newest first: a copy that a cut-off run stored always has a higher UID than its original,
  // so it is known before the original comes up.
  std::sort(uids.rbegin(), uids.rend());
  if (!uids.empty()) f.HighestUid = std::max(f.HighestUid, uids.front());
  f.Total = static_cast<uint32_t>(uids.size());
  f.BackupPath = ImapBackupFile(In.BackupRoot.empty() ? DefaultImapBackupRoot() : In.BackupRoot,
                                In.Url, folder);
  const std::vector<size_t> plan = GroupSizes(uids.size(), In.BatchMessages);
  size_t planned = 0;
  std::vector<TStaged> group;
  uint64_t bytes = 0;
  for (size_t k = 0; k < uids.size(); ++k) {
    if (Driver.StopRequested()) {
      (void)FinishUpload();
      if (Result.Run.Outcome == TRunOutcome::Done) Result.Run.Outcome = TRunOutcome::Stopped;
      return false;
    }
    Driver.SetStatus(TrFormat("Fetching message %u of %u in %s", static_cast<unsigned>(k + 1),
                              static_cast<unsigned>(uids.size()), Shown(folder).c_str()));
    Driver.ProcessPendingEvents();
    std::optional<TImapMessage> m = Client.Fetch(uids[k]);
    if (!m) continue;  // gone since the search
    if (!std::binary_search(sure.begin(), sure.end(), m->Uid) && !MayHoldSection(m->Bytes))
      continue;
    ++Result.MessagesFound;
    bytes += m->Bytes.size();
    TStaged staged;
    staged.Message = std::move(*m);
    group.push_back(std::move(staged));
    const size_t until =
        std::accumulate(plan.begin(), plan.begin() + std::min(planned + 1, plan.size()), size_t{0});
    if (k + 1 >= until || bytes >= In.BatchBytes) {
      ++planned;
      if (!RunGroup(f, group)) {
        (void)FinishUpload();
        return false;
      }
      group.clear();
      bytes = 0;
    }
  }
  // The last group's upload (or the one before a group that failed) is done before the folder.
  const bool done = group.empty() || RunGroup(f, group);
  return FinishUpload() && done;
}

void TImapRun::AddReports(TRunResult& r, const TMailIndex& index, const std::vector<TStaged>& group,
                          const std::string& folder) {
  TRunResult& total = Result.Run;
  total.SectionsReplaced += r.SectionsReplaced;
  total.SectionsUnchanged += r.SectionsUnchanged;
  total.SectionsKept += r.SectionsKept;
  if (total.Recipients.empty()) total.Recipients = r.Recipients;
  total.PartNotes.insert(total.PartNotes.end(), r.PartNotes.begin(), r.PartNotes.end());
  for (TSectionReport& s : r.Sections) {
    if (s.Number >= 1 && s.Number <= index.Sections.size()) {
      const int64_t mail = index.Sections[s.Number - 1].MailOffset;
      for (const TStaged& g : group)
        if (static_cast<int64_t>(g.Separator) == mail)
          s.File =
              TrFormat("%s, UID %u", Shown(folder).c_str(), static_cast<unsigned>(g.Message.Uid));
    }
    s.Number = static_cast<uint32_t>(total.Sections.size() + 1);
    total.Sections.push_back(std::move(s));
  }
}

bool TImapRun::RunGroup(TFolderRun& f, std::vector<TStaged>& group) {
  // The staged mbox: each message after a separator line of ours, its own "From " lines
  // escaped so that none of them can start a mail.
  std::string text;
  for (size_t k = 0; k < group.size(); ++k) {
    TStaged& s = group[k];
    s.Eol = LineEndOf(s.Message.Bytes);
    s.MessageId = MessageIdOf(s.Message.Bytes);
    s.Separator = text.size();
    text += std::string(kStageMark) + std::to_string(k) + s.Eol;
    s.Begin = text.size();
    text += EscapeFromLines(s.Message.Bytes);
    if (text.empty() || text.back() != '\n') {
      text += s.Eol;
      s.AddedEnd = true;
    }
    s.End = text.size();
    s.Message.Bytes.clear();
    s.Message.Bytes.shrink_to_fit();
  }
  const std::filesystem::path stage = Work / "stage.mbox";
  {
    TOutFile out;
    out.Create(stage);
    out.Write(text);
    out.Flush(false);
    out.Close();
  }
  const TMailIndex index = ScanMailFile(stage);
  TRunInput run = In.Run;
  run.MailFile = stage;
  run.Index = &index;
  run.CopyName = (Work / "stage.new").string();
  run.BackupFile = (Work / "stage.old").string();
  run.MaildirMessage = true;  // no dot-lock: nobody else knows this file
  TRunResult r;
  if (index.Sections.empty())
    r.Outcome = TRunOutcome::Unchanged;
  else
    r = RepairMailFile(run, Driver);
  const TRunOutcome outcome = r.Outcome;
  // Which messages are a repaired copy already: every section for the recipients.
  std::vector<int> mine(group.size(), 0), forThem(group.size(), 0);
  for (const TSectionReport& s : r.Sections) {
    if (s.Number < 1 || s.Number > index.Sections.size()) continue;
    for (size_t k = 0; k < group.size(); ++k)
      if (static_cast<int64_t>(group[k].Separator) == index.Sections[s.Number - 1].MailOffset) {
        ++mine[k];
        if (s.Outcome == TSectionOutcome::AlreadyForRecipient) ++forThem[k];
      }
  }
  AddReports(r, index, group, f.Folder);
  DeleteIfThere(run.BackupFile);
  if (CheckOnly()) {
    if (outcome != TRunOutcome::Done) Result.Run.Outcome = outcome;
    return outcome == TRunOutcome::Done;
  }
  if (outcome != TRunOutcome::Done && outcome != TRunOutcome::DoneAfterGpgError &&
      outcome != TRunOutcome::Unchanged) {
    Result.Run.Outcome = outcome;
    return false;
  }
  const std::vector<std::pair<uint64_t, uint64_t>> rewritten = RewrittenRanges(index);
  std::string repaired = outcome == TRunOutcome::Unchanged ? text : [&] {
    TByteBuffer b = ReadWholeFileBuffer(stage);
    return std::string(b.View());
  }();
  // The repaired messages, found by our separator lines in order.
  std::vector<uint64_t> starts, marks;
  for (size_t k = 0, at = 0; k < group.size(); ++k) {
    const std::string mark = std::string(kStageMark) + std::to_string(k) + group[k].Eol;
    while ((at = repaired.find(mark, at)) != std::string::npos && at > 0 &&
           repaired[at - 1] != '\n')
      ++at;
    if (at == std::string::npos)
      throw TUserError(
          "The repaired copy of the messages cannot be read back: nothing on the "
          "server was changed.");
    marks.push_back(at);
    starts.push_back(at + mark.size());
  }
  std::vector<TUpload> uploads;
  for (size_t k = 0; k < group.size(); ++k) {
    TStaged& s = group[k];
    const size_t next = k + 1 < group.size() ? marks[k + 1] : repaired.size();
    std::string fixed =
        UnescapeFromLines(std::string_view(repaired).substr(starts[k], next - starts[k]));
    std::string original =
        UnescapeFromLines(std::string_view(text).substr(s.Begin, s.End - s.Begin));
    if (s.AddedEnd) {
      fixed.resize(fixed.size() - std::min(fixed.size(), s.Eol.size()));
      original.resize(original.size() - s.Eol.size());
    }
    // A copy this program stored has the original's internal date too, which no mail
    // delivered by someone else can choose.
    const TImapDate& d = s.Message.Date;
    const std::string key = s.MessageId + '\0' + SkeletonHash(text, s.Begin, s.End, rewritten) +
                            '\0' + std::to_string(d.Year) + "-" + std::to_string(d.Month) + "-" +
                            std::to_string(d.Day) + " " + std::to_string(d.Hour) + ":" +
                            std::to_string(d.Minute) + ":" + std::to_string(d.Second) + " " +
                            std::to_string(d.Zone);
    ++f.Done;
    Driver.SetStatus(TrFormat("Message %u of %u in %s", f.Done, f.Total, Shown(f.Folder).c_str()));
    Driver.ProcessPendingEvents();
    if (fixed == original) {
      if (mine[k] > 0 && forThem[k] == mine[k] && !s.MessageId.empty() &&
          !HasFlag(s.Message.Flags, "\\Deleted"))
        f.Copies.emplace(key, s.Message.Uid);
      continue;
    }
    const auto copy = s.MessageId.empty() ? f.Copies.end() : f.Copies.find(key);
    if (HasFlag(s.Message.Flags, "\\Deleted") && copy == f.Copies.end()) {
      ++Result.MessagesSkippedDeleted;  // someone else's decision: not ours to undo or repeat
      continue;
    }
    const bool paired = copy != f.Copies.end();
    // A copy stands for one original only: of two identical messages, the second is stored
    // again.
    if (paired) f.Copies.erase(copy);
    KeepOriginal(f, s, original);
    uploads.push_back(TUpload{s, std::move(fixed), paired});
  }
  // Every original of the group on the disk before anything on the server changes.
  if (f.Backup) f.Backup->Flush(true);
  // The previous group's upload must have gone well before this one starts.
  if (!FinishUpload()) return false;
  if (!uploads.empty()) StartUpload(f, std::move(uploads));
  return outcome != TRunOutcome::DoneAfterGpgError ||
         (Result.Run.Outcome = TRunOutcome::DoneAfterGpgError, false);
}

void TImapRun::KeepOriginal(TFolderRun& f, const TStaged& s, std::string_view bytes) {
  if (!f.Backup) {
    f.Backup = std::make_unique<TOutFile>();
    f.Backup->OpenToAppend(f.BackupPath);
  }
  std::string entry = SeparatorFor(s.Message.Date) + s.Eol + EscapeFromLines(bytes);
  if (entry.back() != '\n') entry += s.Eol;
  entry += s.Eol;
  f.Backup->Write(entry);  // synced once for the group, before the server changes
}

std::vector<std::string> FlagsToStore(const TStaged& s) {
  std::vector<std::string> flags = s.Message.Flags;
  flags.erase(std::remove_if(flags.begin(), flags.end(),
                             [](const std::string& x) { return EqualsNoCase(x, "\\Recent"); }),
              flags.end());
  return flags;
}

// Says which flags of the original its stored copy lacks (a folder that takes no keywords).
void NoteLostFlags(TUploadJob& job, const TStaged& s, const TImapMessage& back) {
  std::string names;
  for (const std::string& flag : FlagsToStore(s))
    if (!HasFlag(back.Flags, flag)) names += (names.empty() ? "" : " ") + flag;
  if (!names.empty())
    job.Notes.push_back(TrFormat(
        "The server did not keep the flags %s of message %u of \"%s\" on its repaired copy.",
        Shown(names).c_str(), static_cast<unsigned>(s.Message.Uid), Shown(job.Folder).c_str()));
}

// Without UIDPLUS: the new message is the one after those known whose bytes are ours.
uint32_t FindAppended(TImapClient& c, uint32_t* highest, const std::string& sent) {
  c.Sync();
  for (uint32_t uid : c.SearchUidsFrom(*highest + 1)) {
    *highest = std::max(*highest, uid);
    const std::optional<TImapMessage> m = c.Fetch(uid);
    if (m && m->Bytes == sent) return uid;
  }
  return 0;
}

// Stores each repaired message, fetches the copies back and compares them, then removes the
// originals whose copy is the same byte for byte; a copy that differs is removed instead and
// its original stays. Talks to the server only, through c, which has the folder open.
void UploadOn(TImapClient& c, TUploadJob& job) {
  std::vector<uint32_t> originals;
  for (const TUpload& u : job.Items) originals.push_back(u.Staged.Message.Uid);
  const std::vector<uint32_t> present = c.Present(originals);
  std::vector<uint32_t> named;
  for (TUpload& u : job.Items) {
    const uint32_t original = u.Staged.Message.Uid;
    if (!std::binary_search(present.begin(), present.end(), original)) {
      // Moved or removed by another program since it was fetched: a copy here would be a
      // second one.
      u.Skip = true;
      job.Notes.push_back(TrFormat(
          "Message %u of \"%s\" was moved or removed by another program during the run: it was "
          "left alone.",
          static_cast<unsigned>(original), Shown(job.Folder).c_str()));
      continue;
    }
    if (u.Paired) continue;
    u.NewUid = c.Append(job.Folder, u.Repaired, FlagsToStore(u.Staged), u.Staged.Message.Date);
    u.Named = u.NewUid != 0;
    if (u.Named) {
      named.push_back(u.NewUid);
    } else {
      u.NewUid = job.HighestUid != nullptr ? FindAppended(c, job.HighestUid, u.Repaired) : 0;
      u.Verified = u.NewUid != 0;
    }
  }
  // Fetched back in one go: each must be what was sent, byte for byte.
  if (!named.empty()) c.Sync();
  const std::vector<TImapMessage> back = c.Fetch(named);
  std::vector<uint32_t> done, doneMarked, bad;
  uint32_t repaired = 0, finished = 0;
  for (TUpload& u : job.Items) {
    if (u.Skip) continue;
    if (u.Named) {
      const auto it = std::find_if(back.begin(), back.end(),
                                   [&](const TImapMessage& m) { return m.Uid == u.NewUid; });
      u.Verified = it != back.end() && it->Bytes == u.Repaired;
      if (u.Verified) NoteLostFlags(job, u.Staged, *it);
    }
    if (!u.Paired && !u.Verified) {
      // The server keeps something else than was sent: that copy is not ours to trust, and
      // the original stays.
      if (u.NewUid != 0) bad.push_back(u.NewUid);
      if (job.Bad.empty())
        job.Bad = TrFormat(
            "The server stored the repaired message %u of \"%s\" differently from what was "
            "sent. Its original is kept on the server, and the run ends here.",
            static_cast<unsigned>(u.Staged.Message.Uid), Shown(job.Folder).c_str());
      continue;
    }
    (HasFlag(u.Staged.Message.Flags, "\\Deleted") ? doneMarked : done)
        .push_back(u.Staged.Message.Uid);
    ++(u.Paired ? finished : repaired);
  }
  if (!bad.empty()) {
    c.MarkDeleted(bad);
    if (c.HasUidPlus()) c.ExpungeUids(bad);
  }
  c.MarkDeleted(done);
  done.insert(done.end(), doneMarked.begin(), doneMarked.end());
  if (c.HasUidPlus())
    c.ExpungeUids(done);
  else
    job.LeftDeleted += static_cast<uint32_t>(done.size());
  // Counted once the originals are gone: a run cut off before leaves them to the next one.
  job.Repaired += repaired;
  job.Finished += finished;
}

void TImapRun::StartUpload(TFolderRun& f, std::vector<TUpload> items) {
  Pending = std::make_unique<TUploadJob>();
  TUploadJob& job = *Pending;
  job.Folder = f.Folder;
  job.Items = std::move(items);
  if (Client.HasUidPlus() && !UploaderRefused) {
    try {
      if (!Uploader) {
        Uploader = std::make_unique<TImapClient>();
        Uploader->Connect(In.Url, In.CaFile, In.TimeoutSeconds);
        Uploader->Login(In.Password);
      }
      if (UploaderFolder != f.Folder) {
        (void)Uploader->Open(f.Folder, false);
        UploaderFolder = f.Folder;
      }
    } catch (const TImapError&) {
      // A server that takes one session per user: the run's own session uploads.
      Uploader.reset();
      UploaderRefused = true;
    }
  }
  if (Uploader) {
    job.Running = std::async(std::launch::async, [this, &job] {
      try {
        UploadOn(*Uploader, job);
      } catch (...) {
        job.Failure = std::current_exception();
      }
    });
    return;
  }
  job.HighestUid = &f.HighestUid;
  try {
    UploadOn(Client, job);
  } catch (...) {
    job.Failure = std::current_exception();
  }
}

bool TImapRun::FinishUpload() {
  if (!Pending) return true;
  if (Pending->Running.valid()) {
    while (Pending->Running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      Driver.ProcessPendingEvents();
    Pending->Running.get();
  }
  const std::unique_ptr<TUploadJob> job = std::move(Pending);
  Result.MessagesRepaired += job->Repaired;
  Result.MessagesFinished += job->Finished;
  Result.MessagesLeftDeleted += job->LeftDeleted;
  Result.Run.Notes.insert(Result.Run.Notes.end(), job->Notes.begin(), job->Notes.end());
  // A refused upload ends the run once what was stored before it is finished.
  if (job->Failure) std::rethrow_exception(job->Failure);
  if (!job->Bad.empty()) {
    Driver.ReportError(job->Bad);
    Result.Run.Outcome = TRunOutcome::NotReplaced;
    return false;
  }
  return true;
}

std::string PercentName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '@' || c == '.';
    if (plain && !(c == '.' && out.empty())) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path DefaultImapBackupRoot() {
  std::string base = SpecialFolderPath(5);
  if (base.empty()) base = UserProfileFolder();
  if (base.empty()) base = EnvironmentValue("HOME");
  return PathFromUtf8(base) / PathFromUtf8("Cryptmend IMAP backups");
}

std::filesystem::path ImapBackupFolder(const std::filesystem::path& root, const TImapUrl& url) {
  return root / PathFromUtf8(PercentName(url.User + "@" + url.Host));
}

std::filesystem::path ImapBackupFile(const std::filesystem::path& root, const TImapUrl& url,
                                     const std::string& folder) {
  return ImapBackupFolder(root, url) / PathFromUtf8(PercentName(folder) + ".mbox");
}

std::string EscapeFromLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (IsFromLine(text, at)) out.push_back('>');
    out.append(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string UnescapeFromLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const bool escaped = text[at] == '>' && IsFromLine(text, at);
    out.append(text.substr(at + (escaped ? 1 : 0), end - at - (escaped ? 1 : 0)));
    at = end;
  }
  return out;
}

std::string MessageIdOf(std::string_view message) {
  for (size_t at = 0; at < message.size();) {
    size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    if (line.empty() || line == "\r") break;  // the header ends
    if (line.size() > 11 && EqualsNoCase(line.substr(0, 11), "message-id:")) {
      std::string value(line.substr(11));
      // Folded onto the next lines.
      for (size_t next = end + 1;
           next < message.size() && (message[next] == ' ' || message[next] == '\t');) {
        size_t e = message.find('\n', next);
        if (e == std::string_view::npos) e = message.size();
        value += message.substr(next, e - next);
        next = e + 1;
      }
      const size_t b = value.find_first_not_of(" \t\r");
      const size_t e = value.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    }
    at = end + 1;
  }
  return {};
}

TImapResult RepairImapAccount(const TImapInput& input, TRunDriver& driver) {
  return TImapRun(input, driver).Run();
}

std::vector<std::string> ImapSummaryLines(const TImapResult& r, bool checkOnly) {
  std::vector<std::string> lines;
  lines.push_back(TrFormat("Messages with sections: %u", r.MessagesFound));
  if (checkOnly) return lines;
  lines.push_back(TrFormat("Messages repaired on the server: %u", r.MessagesRepaired));
  if (r.MessagesFinished > 0)
    lines.push_back(TrFormat("Messages an earlier run had stored repaired, now finished: %u",
                             r.MessagesFinished));
  if (r.MessagesLeftDeleted > 0)
    lines.push_back(
        TrFormat("The server cannot remove one message alone (it lacks UIDPLUS): %u originals stay "
                 "marked as deleted. Thunderbird removes them when the folder is compacted.",
                 r.MessagesLeftDeleted));
  if (r.MessagesSkippedDeleted > 0)
    lines.push_back(
        TrFormat("Messages already marked as deleted, left alone: %u", r.MessagesSkippedDeleted));
  if (!r.BackupFolder.empty())
    lines.push_back(TrFormat("The originals are kept in \"%s\".", r.BackupFolder.c_str()));
  return lines;
}

}  // namespace cm
