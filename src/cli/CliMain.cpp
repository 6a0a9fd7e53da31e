// cryptmend-cli: the command-line front end of the repair engine (scan and repair a mail file).
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/CliStart.h"
#include "env/PathNames.h"
#include "env/ShownText.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "exec/ProgramSearch.h"
#include "imap/ImapUrl.h"
#include "os/FileSys.h"
#include "repair/GpgLanes.h"
#include "repair/GpgStatus.h"
#ifdef CRYPTMEND_IMAP
#include "imap/ImapClient.h"
#include "repair/ImapRepair.h"
#endif
#include "repair/MailScan.h"
#include "repair/MailStore.h"
#include "repair/ManyRuns.h"
#include "repair/ProfileLock.h"
#include "repair/RepairRun.h"
#include "repair/RunProgress.h"
#include "repair/SecretKeys.h"
#include "repair/ThunderbirdProfiles.h"

#ifndef CRYPTMEND_VERSION
#define CRYPTMEND_VERSION "1.0.0"
#endif

namespace cm {
namespace {

// Exit statuses of the program.
constexpr int kExitDone = kRunExitDone;
constexpr int kExitError = kRunExitError;
constexpr int kExitUsage = 2;

volatile std::sig_atomic_t StopSignal = 0;

// Everything the commands print on stdout goes through here, so that a full disk or a closed
// pipe behind stdout fails the command instead of passing for a complete listing.
class TStdout {
 public:
  static void Write(std::string_view text) {
    if (FailCode == 0 && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
      FailCode = errno != 0 ? errno : EIO;
  }
  static void Flush() {
    if (FailCode == 0 && std::fflush(stdout) != 0) FailCode = errno != 0 ? errno : EIO;
  }
  // Flushes what is left; false, after saying why on stderr, when any of it was lost.
  static bool Finish() {
    Flush();
    if (FailCode == 0) return true;
    // A C runtime errno on every platform, hence the generic category's text.
    std::cerr << TrFormat("Cannot write to the standard output: %s.",
                          std::generic_category().message(FailCode).c_str())
              << std::endl;
    return false;
  }

 private:
  static inline int FailCode = 0;
};

// Asks the run to stop: the running gpg and all it started are ended within a second, then
// the working files and the partial copy are removed. Every further signal only asks again,
// so no second Ctrl-C can leave a plaintext behind.
#ifdef _WIN32
// Ctrl-C, Ctrl-Break and a closed console window reach a console program on a thread of
// their own, not as signals.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  const bool first = StopSignal == 0;
  StopSignal = SIGINT;
  if (first) std::fputs("Stopping: ending gpg and removing the working files...\n", stderr);
  return TRUE;
}

void InstallStopHandlers() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

// The status of a program that a stop ended, as a POSIX shell reports it: 130 for Ctrl-C.
int EndForStop(int sig) { return 128 + sig; }
#else
extern "C" void OnStopSignal(int sig) {
  const bool first = StopSignal == 0;
  StopSignal = sig;
  static const char kNote[] = "Stopping: ending gpg and removing the working files...\n";
  if (first) {
    ssize_t ignored = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    (void)ignored;
  }
}

void InstallStopHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A closed progress output (`... 2>&1 | head -1`) must not end the run half-way; a failed
  // write of a progress line is simply lost.
  signal(SIGPIPE, SIG_IGN);
}

// Ends the program by the stop signal itself, once the run has cleaned up: the shell then sees
// 128 + sig (130 for Ctrl-C) and knows the program was interrupted, so a loop of runs in a script
// stops with it instead of going on to the next file.
int EndForStop(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  return 128 + sig;  // not reached unless the signal is ignored by someone else's choice
}
#endif

// After "Error calling GPG!": says how to install gpg when it cannot be started at all.
void SayWhyGpgFailed(const std::string& error) {
  if (error == Tr("Error calling GPG!") && !GpgStarts()) std::cerr << GpgMissingText() << std::endl;
}

// After a check's lines: names the secret keys GnuPG lacks for the sections that did not open,
// and says how to get them from Thunderbird.
void SayLackedKeys(const std::vector<const TRunResult*>& results) {
  std::vector<std::vector<std::string>> unopened;
  for (const TRunResult* result : results)
    for (const TSectionReport& r : result->Sections)
      if (!r.Opens && !r.Facts.KeyIds.empty()) unopened.push_back(r.Facts.KeyIds);
  if (unopened.empty()) return;
  const TSecretKeyCheck check = LackedSecretKeys(unopened);
  if (!check.Missing.empty()) std::cerr << NoSecretKeyText(check.Missing) << std::endl;
}

// Drives a run from the terminal: status and errors to stderr, the viewer's text to stdout.
// Progress: the status lines and the recipients are shown. On a terminal the sections' status
// is one line rewritten in place ("Section k of n, about ... left"); elsewhere (a log, a pipe)
// it stays one "Processing section: k" line each, which a reader can follow.
class TCliDriver : public TManyDriver {
 public:
  explicit TCliDriver(bool progress)
      : ShowProgress(progress), Terminal(progress && StderrIsTerminal()) {}
  ~TCliDriver() override { EndLine(); }
  void SetStatus(const std::string& text) override {
    if (!ShowProgress) return;
    if (!Terminal) {
      std::cerr << text << std::endl;
      return;
    }
    // A section's status comes just before its Progress call, which replaces it by the line;
    // any other status ("Done!") is printed as a line of its own.
    if (!Pending.empty()) EndLine();
    Pending = text;
  }
  void Progress(int32_t k, int32_t n) override {
    if (!Terminal) return;
    Pending.clear();
    std::cerr << "\r" << Meter.Section(k, n, TRunProgress::TClock::now()) << "\x1b[K" << std::flush;
    LineShown = true;
  }
  void ReportError(const std::string& text) override {
    EndLine();
    std::cerr << text << std::endl;
    SayWhyGpgFailed(text);
  }
  void ShowText(const std::string& title, const std::string& text) override {
    EndLine();
    if (!title.empty()) TStdout::Write(title + '\n');
    TStdout::Write(text);
    if (!text.empty() && text.back() != '\n') TStdout::Write("\n");
    TStdout::Flush();
  }
  bool StopRequested() override { return StopSignal != 0; }
  void RecipientsProven(const std::vector<TGpgKey>& keys) override {
    if (!ShowProgress) return;
    EndLine();
    for (const TGpgKey& key : keys)
      std::cerr << TrFormat("Encrypting for %s", KeyLine(key).c_str()) << std::endl;
  }
  void FileStarting(size_t, size_t, const TFileEntry&) override {
    EndLine();
    Meter.Restart();
  }
  // Ends the progress line (erased) and prints a status that waits; before any other output.
  void EndLine() {
    if (LineShown) std::cerr << "\r\x1b[K" << std::flush;
    LineShown = false;
    if (!Pending.empty()) std::cerr << Pending << std::endl;
    Pending.clear();
  }

 private:
  bool ShowProgress, Terminal;
  bool LineShown = false;
  std::string Pending;  // the last status, not yet printed
  TRunProgress Meter;
};

// The value of a "Name: value" header line of a report, "" when there is none.
std::string HeaderValue(const TSectionReport& r, std::string_view name) {
  for (const std::string& line : r.Header) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !EqualsNoCase(std::string_view(line).substr(0, name.size()), name))
      continue;
    const size_t start = line.find_first_not_of(' ', name.size() + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

const char* SignatureWord(TSectionFacts::TSignature s) {
  switch (s) {
    case TSectionFacts::kNoSignature:
      return "none";
    case TSectionFacts::kGood:
      return "good";
    case TSectionFacts::kBad:
      return "bad";
    case TSectionFacts::kUnknownKey:
      return "unknown key";
    case TSectionFacts::kExpiredOrRevoked:
      return "expired or revoked key";
  }
  return "none";
}

const char* OutcomeWord(TSectionOutcome o) {
  switch (o) {
    case TSectionOutcome::Replaced:
      return "replaced";
    case TSectionOutcome::SignedOnly:
      return "signed only";
    case TSectionOutcome::AlreadyForRecipient:
      return "already for the recipient";
    case TSectionOutcome::Kept:
      return "kept";
    case TSectionOutcome::Failed:
      return "failed";
  }
  return "failed";
}

// A check changes nothing: its outcomes say what a repair would do, never that it was done.
const char* CheckOutcomeWord(TSectionOutcome o) {
  switch (o) {
    case TSectionOutcome::Replaced:
      return "would be replaced";
    case TSectionOutcome::Kept:
      return "would be kept";
    case TSectionOutcome::Failed:
      return "cannot be decrypted";
    case TSectionOutcome::SignedOnly:
    case TSectionOutcome::AlreadyForRecipient:
      break;
  }
  return OutcomeWord(o);
}

// The last column of a check's line: what a repair would do with the section; a section that
// does not open has said so already.
std::string CheckLineOutcome(TSectionOutcome o) {
  switch (o) {
    case TSectionOutcome::Replaced:
      return " | " + Tr("would be replaced");
    case TSectionOutcome::SignedOnly:
    case TSectionOutcome::AlreadyForRecipient:
    case TSectionOutcome::Kept:
      return " | " + Tr("would be kept");
    case TSectionOutcome::Failed:
      break;
  }
  return {};
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// One section as a check's line: its number, its mail, its recipients and what gpg said.
std::string ReportLine(const TSectionReport& r) {
  std::string line = std::to_string(r.Number);
  // Header values, signer and name are the sender's texts: shown with their controls escaped.
  for (const char* name : {"Date", "From", "Subject"})
    line += " | " + ControlsEscaped(HeaderValue(r, name));
  const bool encrypted = !r.Facts.KeyIds.empty();
  line +=
      " | " + (encrypted ? TrFormat("to %s", Joined(r.Facts.KeyIds).c_str()) : Tr("not encrypted"));
  line += " | " + (r.Opens ? Tr("opens")
                           : TrFormat("does not open: %s", ControlsEscaped(r.Reason).c_str()));
  if (r.Facts.Signature != TSectionFacts::kNoSignature)
    line += " | " + TrFormat("signature: %s, %s", Tr(SignatureWord(r.Facts.Signature)).c_str(),
                             ControlsEscaped(r.Facts.Signer).c_str());
  if (!r.Facts.EmbeddedName.empty())
    line += " | " + TrFormat("name: %s", ControlsEscaped(r.Facts.EmbeddedName).c_str());
  if (r.ForRecipient >= 0 && encrypted)
    line += " | " + Tr(r.ForRecipient ? "for the recipient already" : "not for the recipient");
  if (!r.Encoding.empty()) line += " | " + TrFormat("in a %s mail part", r.Encoding.c_str());
  return line + CheckLineOutcome(r.Outcome);
}

nlohmann::json ReportJson(const std::filesystem::path& file, const TRunResult& result,
                          bool checkOnly) {
  using nlohmann::json;
  json sections = json::array();
  for (const TSectionReport& r : result.Sections) {
    json s = {{"number", r.Number},
              {"date", HeaderValue(r, "Date")},
              {"from", HeaderValue(r, "From")},
              {"subject", HeaderValue(r, "Subject")},
              {"keyIds", r.Facts.KeyIds},
              {"newKeyIds", r.NewKeyIds},
              {"opens", r.Opens},
              {"reason", r.Reason},
              {"signature", SignatureWord(r.Facts.Signature)},
              {"signer", r.Facts.Signer},
              {"embeddedName", r.Facts.EmbeddedName},
              {"file", r.File},
              {"encoding", r.Encoding},
              {"forRecipient", r.ForRecipient < 0 ? json(nullptr) : json(r.ForRecipient == 1)},
              {"outcome", checkOnly ? CheckOutcomeWord(r.Outcome) : OutcomeWord(r.Outcome)}};
    sections.push_back(std::move(s));
  }
  json recipients = json::array();
  for (const TGpgKey& k : result.Recipients)
    recipients.push_back({{"fingerprint", k.Fingerprint},
                          {"keyId", k.KeyId},
                          {"userId", k.UserId},
                          {"expires", k.Expires}});
  json doc = {{"file", file.string()},
              {"check", checkOnly},
              {"recipients", recipients},
              {"sections", sections},
              {"replaced", result.SectionsReplaced},
              {"unchanged", result.SectionsUnchanged},
              {"kept", result.SectionsKept},
              {"summary", RunSummaryText(result, checkOnly)},
              {"partNotes", result.PartNotes}};
  if (!checkOnly) {
    doc["backup"] = result.BackupFile;
    doc["notes"] = result.Notes;
  }
  // Names and headers from old mail need not be UTF-8: such bytes become U+FFFD, not an error.
  return doc;
}

// Everything beyond ASCII as \u escapes: the data stays exact, and no DEL or C1 control of a
// sender's text reaches a terminal or a file raw (JSON escapes only the C0 controls itself).
std::string JsonText(const nlohmann::json& doc) {
  return doc.dump(1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

// The options repair and check share.
struct TRunOptions {
  std::vector<std::filesystem::path> Files;
  std::vector<std::string> FileTexts;  // as given: an IMAP account's address is no path
  std::filesystem::path Profile;
  bool DefaultProfile = false;  // --profile without DIR
  std::vector<std::string> UserIds;
  int GpgTimeout = 0;
  int Jobs = 0;
  bool KeepUndecryptable = false;
  bool KeepSignatures = false;
  bool AllowReadOnly = false;
  bool Json = false;
  bool Verbose = false;  // check: the progress lines a repair shows
  bool Quiet = false;    // errors only (and a check's lines)
  std::string Report;
  int PasswordFd = -1;              // IMAP: read the password from here instead of the terminal
  std::string CaFile;               // IMAP: a certificate authority trusted besides the system's
  std::filesystem::path BackupDir;  // IMAP: where the originals are kept
  bool SearchEveryMessage = false;  // IMAP: fetch every message instead of the server's search
  int PassphraseFd = -1;            // the secret keys' passphrase comes from here
  std::string Passphrase;           // read from PassphraseFd, or asked for (TakePassphrase)
};

// A repair shows its progress unless told to be quiet; a check, whose output is its table, only
// when asked.
bool ProgressShown(const TRunOptions& o, bool checkOnly) {
  return checkOnly ? o.Verbose : !o.Quiet;
}

TRunInput InputFor(const TRunOptions& o, const std::filesystem::path& file,
                   const TMailIndex& index) {
  TRunInput input;
  input.MailFile = file;
  input.Index = &index;
  if (!o.UserIds.empty()) input.UserId = o.UserIds.front();
  if (o.UserIds.size() > 1) input.MoreUserIds.assign(o.UserIds.begin() + 1, o.UserIds.end());
  input.GpgTimeoutSeconds = o.GpgTimeout;
  input.Jobs = o.Jobs;
  input.KeepUndecryptable = o.KeepUndecryptable;
  input.KeepSignatures = o.KeepSignatures;
  input.AllowReadOnly = o.AllowReadOnly;
  input.Passphrase = o.Passphrase;
  return input;
}

// Reads the secret keys' passphrase for gpg: from --passphrase-fd, or, when the gpg in use is
// the one installed with this program (it has no pinentry to ask with), from the terminal.
// Returns false, having said why, when --passphrase-fd gave none. Without a terminal nothing is
// asked; gpg then says that it could not ask.
bool TakePassphrase(int fd, std::string* passphrase, const char* prompt) {
  if (fd >= 0) {
    std::optional<std::string> given = ReadSecretFromDescriptor(fd);
    if (!given) {
      std::cerr << Tr("No passphrase was given: nothing was done.") << std::endl;
      return false;
    }
    *passphrase = std::move(*given);
    return true;
  }
  if (!FindProgram("gpg").Own) return true;
  if (std::optional<std::string> typed = ReadSecretFromTerminal(Tr(prompt)))
    *passphrase = std::move(*typed);
  return true;
}

// Scans a mail file; reports "File not found!" with the path and returns false when the path is
// missing or a folder. File failures escape as TUserError.
bool ScanFile(const std::filesystem::path& file, TMailIndex* index) {
  std::optional<TMailIndex> scanned = ScanNamedMailFile(file);
  if (!scanned) {
    // The window's text, then the path: in a script's log the text alone names no file.
    std::cerr << Tr("File not found!") << ' ' << ControlsEscaped(PathText(file)) << std::endl;
    return false;
  }
  *index = std::move(*scanned);
  return true;
}

int Scan(const std::filesystem::path& file) {
  TMailIndex index;
  if (!ScanFile(file, &index)) return kExitError;
  const TCountTexts counts = CountTexts(index);
  TStdout::Write(counts.Mails + '\n' + counts.Sections + '\n');
  return kExitDone;
}

// Writes the per-section report of a run to a file of the user's choosing; says on stderr why
// it could not be written, with the system's reason.
bool WriteReport(const std::string& path, const nlohmann::json& doc) {
  bool created = false;
  try {
    TOutFile out;
    out.Create(PathFromUtf8(path));
    created = true;
    out.Write(JsonText(doc));
    out.Close();
    return true;
  } catch (const TUserError& e) {
    std::cerr << TrFormat("Cannot write the report \"%s\": %s.", path.c_str(),
                          SystemDescription(e.System.Code).c_str())
              << std::endl;
  }
  // A part of a report would read as one, and would block the next run's report.
  if (created) (void)DeleteFileIfExists(PathFromUtf8(path));  // said above either way
  return false;
}

// The path with its links, "." and ".." resolved as far as they exist. A last link that names
// nothing yet is followed too: writing through it would create its target.
std::filesystem::path Resolved(std::filesystem::path path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (!ec) path = absolute;
  for (int hops = 0; hops < 40; ++hops) {
    std::filesystem::path parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
    if (ec) parent = path.parent_path().lexically_normal();
    path = parent / path.filename();
    if (!std::filesystem::is_symlink(path, ec)) break;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : parent / target;
  }
  return path.lexically_normal();
}

// True when path is folder or lies below it (both resolved).
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// A name that a run of entries reads or writes; Tree: everything below it too.
struct TRunName {
  std::filesystem::path Path;
  bool Tree = false;
};

// Each mail file with its copy, its backup and the backup's working name, beside the name given
// and beside the file a link leads to; a maildir and its backup folder with all they hold.
std::vector<TRunName> RunNames(const std::vector<TFileEntry>& entries) {
  std::vector<TRunName> names;
  for (const TFileEntry& e : entries) {
    if (!Runnable(e)) continue;
    std::vector<std::filesystem::path> given = {e.File};
    if (const TSysResult<std::filesystem::path> real = RealPath(e.File); real.Ok())
      given.push_back(real.Value);
    for (const std::filesystem::path& file : given) {
      const std::string text = PathText(file);
      if (e.Kind == TFileEntry::kMaildir) {
        names.push_back({file, true});
        names.push_back({PathFromUtf8(MaildirBackupFolder(text)), true});
        continue;
      }
      const std::string bak = FreeBackupName(BackupName(text));
      for (const std::string& name :
           {text, WorkingCopyName(text), BackupName(text), BackupName(text) + ".new", bak,
            bak + ".new", bak + ".new.part"})
        names.push_back({PathFromUtf8(name), false});
    }
  }
  return names;
}

// The name of the run that the report path would overwrite (through a link, "..", or as a
// second name of the same file), or nullptr.
const TRunName* ClashingName(const std::filesystem::path& report,
                             const std::vector<TRunName>& names) {
  const std::filesystem::path resolved = Resolved(report);
  for (const TRunName& name : names) {
    const std::filesystem::path target = Resolved(name.Path);
    if (name.Tree ? IsWithin(resolved, target) : resolved == target) return &name;
    if (!name.Tree && SameFile(report, name.Path)) return &name;
  }
  return nullptr;
}

// A report may replace an earlier report, never anything else: `--report Inbox` must not cost
// the mail file, nor `--report .Inbox.bak` the backup the run is about to make. Said before any
// run starts.
bool ReportPathUsable(const std::string& path, const std::vector<TFileEntry>& entries) {
  if (path.empty()) return true;
  const std::filesystem::path file = PathFromUtf8(path);
  const std::vector<TRunName> names = RunNames(entries);
  if (const TRunName* clash = ClashingName(file, names)) {
    std::cerr << TrFormat(
                     "The report cannot go to \"%s\": the run reads or writes \"%s\" there. "
                     "Nothing was changed; name another file for the report.",
                     path.c_str(), PathText(clash->Path).c_str())
              << std::endl;
    return false;
  }
  if (!std::filesystem::exists(file)) return true;
  std::ifstream in(file, std::ios::binary);
  char first = 0;
  while (in.get(first) && (first == ' ' || first == '\n' || first == '\r' || first == '\t')) {
  }
  if (std::filesystem::is_regular_file(file) && in && first == '{') return true;
  std::cerr << TrFormat(
                   "\"%s\" is there and is no report of this program: it is left as it "
                   "is. Name another file for the report.",
                   path.c_str())
            << std::endl;
  return false;
}

// Prints a check's line per section and its summary line.
void PrintCheckLines(const TRunResult& result) {
  for (const TSectionReport& r : result.Sections) TStdout::Write(ReportLine(r) + '\n');
  const std::string summary = RunSummaryText(result, true);
  TStdout::Write(summary.substr(0, summary.find('\n')) + '\n');
  for (const std::string& note : result.PartNotes) TStdout::Write(note + '\n');
}

int Check(const TRunOptions& o, const std::filesystem::path& file) {
  TMailIndex index;
  if (!ScanFile(file, &index)) return kExitError;
  TCliDriver driver(ProgressShown(o, true));
  TRunInput input = InputFor(o, file, index);
  input.CheckOnly = true;
  const TRunResult result = RepairMailFile(input, driver);
  driver.EndLine();
  if (result.Outcome == TRunOutcome::Stopped) return kExitError;
  if (result.Outcome != TRunOutcome::Done) return kExitError;  // said why
  if (o.Json)
    TStdout::Write(JsonText(ReportJson(file, result, true)));
  else
    PrintCheckLines(result);
  TStdout::Flush();
  if (!o.Quiet) SayLackedKeys({&result});
  if (!o.Report.empty() && !WriteReport(o.Report, ReportJson(file, result, true)))
    return kExitError;
  return CheckExit(result);
}

// The exit status of a repair run, and what it says when it stopped.
int CliRepairExit(const TRunResult& result) {
  if (result.Outcome == TRunOutcome::Stopped)
    std::cerr << Tr("Stopped before all sections were done; the mail file was not changed.")
              << std::endl;
  // Else the run has said why through ReportError.
  return RepairExit(result);
}

// Runs the repair of one scanned mail file and says on stderr how it went.
TRunResult RepairScanned(const TRunOptions& o, const std::filesystem::path& file,
                         const TMailIndex& index, TCliDriver& driver) {
  TRunResult result = RepairMailFile(InputFor(o, file, index), driver);
  driver.EndLine();
  if (RunDone(result) && !o.Quiet)
    std::cerr << TrFormat("The old mail file is kept as \"%s\".", result.BackupFile.c_str())
              << std::endl;
  if (RunSummarised(result) && !o.Quiet) std::cerr << RunSummaryText(result) << std::endl;
  if (!o.Quiet && ReplacedCount(result) > 0)
    std::cerr << NextStepsText(ReplacedCount(result)) << std::endl;
  // What the repaired file could not keep is a loss the user must hear of, quiet or not.
  for (const std::string& note : result.Notes) std::cerr << note << std::endl;
  return result;
}

int Repair(const TRunOptions& o, const std::filesystem::path& file) {
  TMailIndex index;
  if (!ScanFile(file, &index)) return kExitError;
  TCliDriver driver(ProgressShown(o, false));
  const TRunResult result = RepairScanned(o, file, index, driver);
  if (!o.Report.empty() && RunSummarised(result) &&
      !WriteReport(o.Report, ReportJson(file, result, false)))
    return kExitError;
  return CliRepairExit(result);
}

// Many mail files (several FILEs or a profile's): the core runs them (ManyRuns.h); the terminal
// gets each file's lines as it goes and the summary at the end.

// Prints what the runs of many files say: notes and progress to stderr, a check's lines to
// stdout. Quiet: no file lines and notes; a file that failed is named with its reason when it
// ends, and what a repaired file could not keep is still said.
class TCliManyDriver : public TCliDriver {
 public:
  TCliManyDriver(const TRunOptions& o, bool checkOnly)
      : TCliDriver(ProgressShown(o, checkOnly)),
        CheckOnly(checkOnly),
        Json(o.Json),
        Quiet(o.Quiet) {}
  void FileStarting(size_t k, size_t total, const TFileEntry& e) override {
    TCliDriver::FileStarting(k, total, e);
    if (Quiet) return;
    std::cerr << TrFormat("Mail file %u of %u: %s", static_cast<unsigned>(k),
                          static_cast<unsigned>(total), ControlsEscaped(PathText(e.File)).c_str())
              << std::endl;
    if (e.Offline) std::cerr << OfflineNoteText() << std::endl;
  }
  void Note(const std::string& text) override {
    EndLine();
    if (!Quiet) std::cerr << text << std::endl;
  }
  void FileEnded(const TFileEntry& e) override {
    EndLine();
    if (Quiet) SayQuietly(e);
    if (!CheckOnly || !e.HasResult || Json) return;
    TStdout::Write(ControlsEscaped(PathText(e.File)) + '\n');
    PrintCheckLines(e.Result);
  }

 private:
  void SayQuietly(const TFileEntry& e) const {
    if (e.Exit == kExitError) std::cerr << EntryLine(e, CheckOnly) << std::endl;
    if (e.HasResult)
      for (const std::string& note : e.Result.Notes) std::cerr << note << std::endl;
  }

  bool CheckOnly, Json, Quiet;
};

nlohmann::json ManyJson(const TRunOptions& o, const std::vector<TFileEntry>& entries,
                        bool checkOnly) {
  using nlohmann::json;
  static const char* const kSkipped[] = {"", "maildir", "link", "unreadable", "duplicate"};
  json files = json::array();
  for (const TFileEntry& e : entries) {
    json entry = e.HasResult ? ReportJson(e.File, e.Result, checkOnly) : json::object();
    entry["file"] = e.File.string();
    if (!Runnable(e)) {
      entry["status"] = "skipped";
      entry["skipped"] = kSkipped[e.Kind];
    } else {
      entry["status"] = e.Status;
      entry["exit"] = e.Exit;
      entry["offlineCopy"] = e.Offline;
      entry["maildir"] = e.Kind == TFileEntry::kMaildir;
      if (!e.Error.empty()) entry["error"] = e.Error;
    }
    files.push_back(std::move(entry));
  }
  json doc = {{"check", checkOnly}, {"files", files}};
  if (!o.Profile.empty()) doc["profile"] = o.Profile.string();
  return doc;
}

void SayLackedKeysOfEntries(const std::vector<TFileEntry>& entries) {
  std::vector<const TRunResult*> results;
  for (const TFileEntry& e : entries)
    if (e.HasResult) results.push_back(&e.Result);
  TStdout::Flush();
  SayLackedKeys(results);
}

int RunMany(const TRunOptions& o, bool checkOnly) {
  std::vector<TFileEntry> entries;
  if (!o.Profile.empty()) {
    if (!IsProfileFolder(o.Profile)) {
      std::cerr << TrFormat(
                       "\"%s\" is no Thunderbird profile folder: it has no Mail or ImapMail "
                       "folder.",
                       o.Profile.string().c_str())
                << std::endl;
      return kExitError;
    }
    entries = ProfileEntries(o.Profile);
  } else {
    entries = GivenEntries(o.Files);
  }
  if (!ReportPathUsable(o.Report, entries)) return kExitError;

  if (!checkOnly) {
    if (const TFileEntry* inUse = EntryInUse(entries, o.Profile)) {
      std::cerr << InUseText(*inUse) << std::endl;
      return kExitError;
    }
  }

  TCliManyDriver driver(o, checkOnly);
  TRunInput base = InputFor(o, {}, TMailIndex());
  base.Index = nullptr;
  base.CheckOnly = checkOnly;
  int exit = RunEntries(base, entries, driver);
  driver.EndLine();
  if (!o.Quiet) std::cerr << ManySummaryText(entries, checkOnly) << std::endl;
  if (!checkOnly && !o.Quiet) {
    int32_t replaced = 0;
    for (const TFileEntry& e : entries) replaced += e.HasResult ? ReplacedCount(e.Result) : 0;
    if (replaced > 0) std::cerr << NextStepsText(replaced) << std::endl;
  }
  if (checkOnly && o.Json) TStdout::Write(JsonText(ManyJson(o, entries, checkOnly)));
  if (checkOnly && !o.Quiet) SayLackedKeysOfEntries(entries);
  if (!o.Report.empty() && !WriteReport(o.Report, ManyJson(o, entries, checkOnly)))
    exit = kExitError;
  return exit;
}

// Paths arrive as UTF-8 texts and become paths here: CLI11 would make them with the plain
// std::string conversion, which is not UTF-8 on Windows.
CLI::Option* AddFilesOption(CLI::App* cmd, TRunOptions* o, const std::string& help) {
  return cmd->add_option_function<std::vector<std::string>>(
      "FILE",
      [o](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) {
          o->Files.push_back(PathFromUtf8(text));
          o->FileTexts.push_back(text);
        }
      },
      help);
}

// --profile DIR, or --profile alone for the default profile (taken when the command runs).
CLI::Option* AddProfileOption(CLI::App* cmd, TRunOptions* o, const std::string& help) {
  return cmd
      ->add_option_function<std::string>(
          "--profile",
          [o](const std::string& text) {
            o->Profile = PathFromUtf8(text);
            o->DefaultProfile = text.empty();
          },
          help)
      ->expected(0, 1)
      ->option_text("[DIR]");
}

// The Thunderbird profiles of the user, found through Thunderbird's profiles.ini.

// How many mail files a profile has under Mail/ and under ImapMail/.
struct TMailCounts {
  unsigned Local = 0, Imap = 0;
};

TMailCounts CountMailFiles(const std::filesystem::path& profile) {
  TMailCounts counts;
  for (const std::filesystem::path& file : FindMailStore(profile).MailFiles)
    ++(*file.lexically_relative(profile).begin() == "ImapMail" ? counts.Imap : counts.Local);
  return counts;
}

// One profile as a line: "*" for the default, its name, its folder, its mail files.
std::string ProfileLine(const TThunderbirdProfile& p) {
  std::string line = std::string(p.IsDefault ? "* " : "  ") + ControlsEscaped(p.Name) + " | " +
                     ControlsEscaped(PathText(p.Folder)) + " | ";
  if (!p.Exists) return line + Tr("(no such folder)");
  const TMailCounts counts = CountMailFiles(p.Folder);
  return line + TrFormat("mail files: %u in Mail, %u in ImapMail", counts.Local, counts.Imap);
}

nlohmann::json ProfilesJson(const std::vector<TThunderbirdProfile>& profiles) {
  using nlohmann::json;
  json list = json::array();
  for (const TThunderbirdProfile& p : profiles) {
    json mailFiles = nullptr;
    if (p.Exists) {
      const TMailCounts counts = CountMailFiles(p.Folder);
      mailFiles = {{"Mail", counts.Local}, {"ImapMail", counts.Imap}};
    }
    list.push_back({{"name", p.Name},
                    {"path", PathText(p.Folder)},
                    {"default", p.IsDefault},
                    {"ini", PathText(p.IniFile)},
                    {"exists", p.Exists},
                    {"mailFiles", mailFiles}});
  }
  json lookedFor = json::array();
  for (const std::filesystem::path& folder : ProfileIniFolders())
    lookedFor.push_back(PathText(folder / "profiles.ini"));
  return {{"profiles", list}, {"lookedFor", lookedFor}};
}

int ListProfiles(bool json) {
  const std::vector<TThunderbirdProfile> profiles = FindThunderbirdProfiles();
  if (json)
    TStdout::Write(JsonText(ProfilesJson(profiles)));
  else
    for (const TThunderbirdProfile& p : profiles) TStdout::Write(ProfileLine(p) + '\n');
  if (!profiles.empty()) return kExitDone;
  std::cerr << NoProfileFoundText() << std::endl;
  return kExitError;
}

// Puts the default profile, the one `profiles` marks, in place of --profile's missing DIR; says
// on stderr which it is, or why there is none.
bool TakeDefaultProfile(TRunOptions* o) {
  const std::vector<TThunderbirdProfile> profiles = FindThunderbirdProfiles();
  const std::optional<TThunderbirdProfile> chosen = DefaultProfile(profiles);
  if (!chosen) {
    std::cerr << (profiles.empty() ? NoProfileFoundText()
                                   : Tr("None of the Thunderbird profiles is the default: name "
                                        "one with --profile DIR (see cryptmend-cli profiles)."))
              << std::endl;
    return false;
  }
  std::cerr << TrFormat("The default Thunderbird profile \"%s\": %s",
                        ControlsEscaped(chosen->Name).c_str(),
                        ControlsEscaped(PathText(chosen->Folder)).c_str())
            << std::endl;
  o->Profile = chosen->Folder;
  o->DefaultProfile = false;
  return true;
}

// A folder given as the one FILE is no mail file: says so, and that --profile takes a profile's
// mail files, instead of a bare "File not found!".
bool RefuseFolder(const std::filesystem::path& file, bool checkOnly) {
  std::error_code ec;
  if (!std::filesystem::is_directory(file, ec)) return false;
  const std::string text = ControlsEscaped(PathText(file));
  std::cerr << TrFormat(checkOnly ? TrKey("\"%s\" is a folder. To check every mail file of a "
                                          "Thunderbird profile, give --profile %s.")
                                  : TrKey("\"%s\" is a folder. To repair every mail file of a "
                                          "Thunderbird profile, give --profile %s."),
                        text.c_str(), text.c_str())
            << std::endl;
  return true;
}

// An IMAP account or folder: imaps://USER@HOST[:PORT]/FOLDER.
int RunImap(const TRunOptions& o, const std::string& text, bool checkOnly) {
  std::string error;
  const std::optional<TImapUrl> url = ParseImapUrl(text, &error);
  if (!url) {
    std::cerr << error << std::endl;
    return kExitUsage;
  }
#ifndef CRYPTMEND_IMAP
  std::cerr << Tr("This build of the program cannot reach an IMAP server.") << std::endl;
  return kExitError;
#else
  std::optional<std::string> password =
      o.PasswordFd >= 0 ? ReadSecretFromDescriptor(o.PasswordFd)
                        : ReadSecretFromTerminal(TrFormat(
                              "Password for %s: ", ControlsEscaped(ImapUrlText(*url)).c_str()));
  if (!password) {
    std::cerr << Tr("No password was given: nothing was done.") << std::endl;
    return kExitError;
  }
  TImapInput in;
  in.Url = *url;
  in.Password = std::move(*password);
  in.CaFile = o.CaFile;
  const TMailIndex none;
  in.Run = InputFor(o, {}, none);
  in.Run.Index = nullptr;
  in.Run.CheckOnly = checkOnly;
  in.BackupRoot = o.BackupDir;
  in.SearchEveryMessage = o.SearchEveryMessage;
  TCliDriver driver(ProgressShown(o, checkOnly));
  TImapResult r;
  try {
    r = RepairImapAccount(in, driver);
  } catch (const TImapError& e) {
    driver.EndLine();
    std::cerr << e.what() << std::endl;
    // The core says what to give; here is where.
    if (e.Kind == TImapError::TKind::Trust)
      std::cerr << Tr("Give the certificate authority's file with --ca-file FILE.") << std::endl;
    return kExitError;
  }
  std::fill(in.Password.begin(), in.Password.end(), '\0');
  driver.EndLine();
  if (!r.Error.empty()) std::cerr << r.Error << std::endl;
  nlohmann::json report = ReportJson(PathFromUtf8(ImapUrlText(*url)), r.Run, checkOnly);
  report["imap"] = {{"messagesWithSections", r.MessagesFound},
                    {"messagesRepaired", r.MessagesRepaired},
                    {"messagesFinished", r.MessagesFinished},
                    {"originalsLeftMarkedDeleted", r.MessagesLeftDeleted},
                    {"messagesMarkedDeletedLeftAlone", r.MessagesSkippedDeleted},
                    {"backupFolder", r.BackupFolder},
                    {"error", r.Error}};
  if (!o.Report.empty() && !WriteReport(o.Report, report)) return kExitError;
  if (checkOnly) {
    if (r.Run.Outcome != TRunOutcome::Done) return kExitError;  // said why
    if (o.Json) {
      TStdout::Write(JsonText(report));
    } else {
      for (const TSectionReport& s : r.Run.Sections)
        TStdout::Write(ControlsEscaped(s.File) + " | " + ReportLine(s) + '\n');
      const std::string summary = RunSummaryText(r.Run, true);
      TStdout::Write(summary.substr(0, summary.find('\n')) + '\n');
      for (const std::string& line : ImapSummaryLines(r, true)) TStdout::Write(line + '\n');
      for (const std::string& note : r.Run.PartNotes) TStdout::Write(note + '\n');
    }
    TStdout::Flush();
    if (!o.Quiet) SayLackedKeys({&r.Run});
    return CheckExit(r.Run);
  }
  if (RunSummarised(r.Run) && !o.Quiet) std::cerr << RunSummaryText(r.Run) << std::endl;
  for (const std::string& line : ImapSummaryLines(r, false))
    if (!o.Quiet) std::cerr << line << std::endl;
  for (const std::string& note : r.Run.Notes) std::cerr << note << std::endl;
  return CliRepairExit(r.Run);
#endif
}

int RunChecksOrRepairs(bool checkOnly, const TRunOptions& o);

// Runs the parsed command: a scan of *scanFile when given, else a check or a repair.
int RunCommand(const std::string* scanFile, bool checkOnly, const TRunOptions& o) {
  if (scanFile) return Scan(PathFromUtf8(*scanFile));
  if (o.DefaultProfile) {
    TRunOptions withProfile = o;
    return TakeDefaultProfile(&withProfile) ? RunCommand(nullptr, checkOnly, withProfile)
                                            : kExitError;
  }
  InstallStopHandlers();
  // The GnuPG shipped with the program stands in only when the PATH has none: say so, since its
  // keys live where that one keeps them.
  const bool ownGpg = FindProgram("gpg").Own;
  if (ownGpg) std::cerr << GpgInUseText() << std::endl;
  if (o.PassphraseFd < 0 && !(ownGpg && SomeSecretKeyAsks()))
    return RunChecksOrRepairs(checkOnly, o);
  TRunOptions withPassphrase = o;
  if (!TakePassphrase(o.PassphraseFd, &withPassphrase.Passphrase,
                      TrKey("Passphrase of your secret key (the GnuPG installed with this "
                            "program cannot ask for it): ")))
    return kExitError;
  const int exit = RunChecksOrRepairs(checkOnly, withPassphrase);
  std::fill(withPassphrase.Passphrase.begin(), withPassphrase.Passphrase.end(), '\0');
  return exit;
}

// The check or repair of the given files, profile or account, with the passphrase taken.
int RunChecksOrRepairs(bool checkOnly, const TRunOptions& o) {
  if (o.Profile.empty() && o.FileTexts.size() == 1 && LooksLikeImapUrl(o.FileTexts.front()))
    return RunImap(o, o.FileTexts.front(), checkOnly);
  for (const std::string& text : o.FileTexts)
    if (LooksLikeImapUrl(text)) {
      std::cerr << Tr("An IMAP account is checked or repaired alone: give no other mail file "
                      "with it.")
                << std::endl;
      return kExitUsage;
    }
  if (o.Profile.empty() && o.Files.size() == 1 && !IsMaildir(o.Files.front())) {
    if (RefuseFolder(o.Files.front(), checkOnly)) return kExitError;
    if (!ReportPathUsable(o.Report, GivenEntries(o.Files))) return kExitError;
    return checkOnly ? Check(o, o.Files.front()) : Repair(o, o.Files.front());
  }
  return RunMany(o, checkOnly);
}

CLI::Validator WholeNumberIn(long long low, long long high, const char* key);

// --passphrase-fd N: for a GnuPG without a pinentry, or a script.
void AddPassphraseOption(CLI::App* command, int* fd, const char* what) {
  command
      ->add_option("--passphrase-fd", *fd,
                   std::string("Read ") + what +
                       " from the open file descriptor N and hand it to gpg on its standard "
                       "input (--pinentry-mode loopback), for a GnuPG that cannot ask for it")
      ->option_text("N")
      ->check(WholeNumberIn(0, 1 << 20, TrKey("a file descriptor number")));
}

// A usage check with a text that names the accepted range in words.
CLI::Validator WholeNumberIn(long long low, long long high, const char* key) {
  return CLI::Validator(
      [low, high, key](std::string& text) {
        long long value = 0;
        size_t used = 0;
        try {
          value = std::stoll(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        return used == text.size() && used > 0 && value >= low && value <= high ? std::string()
                                                                                : Tr(key);
      },
      "");
}

// --gpg-timeout's range: a day is more than any gpg call of a mail section needs.
CLI::Validator GpgTimeoutCheck() {
  return WholeNumberIn(0, 86400, TrKey("a number of seconds from 0 (wait for ever) to 86400"));
}

}  // namespace

// The --jobs option of a command that runs sections through gpg.
void AddJobsOption(CLI::App* command, TRunOptions& o, const std::string& text) {
  o.Jobs = DefaultJobs();
  command->add_option("--jobs", o.Jobs, text)
      ->option_text("N")
      ->check(WholeNumberIn(1, 64, TrKey("a number of groups from 1 to 64")));
}

// -q/--quiet: a run says nothing but its errors (a check: and its lines).
void AddQuietOption(CLI::App* command, TRunOptions& o, const std::string& text) {
  command->add_flag("-q,--quiet", o.Quiet, text);
}

// The options of an IMAP account (a FILE written imaps://USER@HOST[:PORT]/FOLDER).
void AddImapOptions(CLI::App* command, TRunOptions& o) {
  command
      ->add_option("--password-fd", o.PasswordFd,
                   "IMAP: read the password from the open file descriptor N (for scripts) "
                   "instead of asking for it on the terminal")
      ->option_text("N")
      ->check(WholeNumberIn(0, 1 << 20, TrKey("a file descriptor number")));
  command
      ->add_option("--ca-file", o.CaFile,
                   "IMAP: also trust the certificate authority in FILE (PEM), for a server "
                   "with an authority of its own")
      ->option_text("FILE");
  command->add_flag("--search-every-message", o.SearchEveryMessage,
                    "IMAP: fetch every message to look for sections instead of asking the "
                    "server to search");
}

// The repair subcommand and its options, filled into o when it is parsed.
CLI::App* AddRepairCommand(CLI::App& app, TRunOptions& o) {
  CLI::App* repair = app.add_subcommand(
      "repair",
      "Re-encrypt every section for USER-ID; the old file is kept as .FILE.bak beside it");
  CLI::Option* repairFiles = AddFilesOption(
      repair, &o,
      "Mail file; more than one are repaired one after the other, each with its own backup");
  AddProfileOption(repair, &o,
                   "Repair every mail file of the Thunderbird profile DIR (Mail/ and ImapMail/); "
                   "without DIR, of the default profile that the profiles command marks")
      ->excludes(repairFiles);
  repair
      ->add_option("-u,--user-id", o.UserIds,
                   "GnuPG user ID to encrypt for, passed as typed; give it more than once for "
                   "more recipients. Each must name exactly one key that can encrypt")
      ->required()
      ->allow_extra_args(false);  // one value per -u, so that mail files may follow it
  repair->add_flag("--keep-undecryptable", o.KeepUndecryptable,
                   "Copy a section gpg cannot decrypt as it is and go on (exit status 4), "
                   "instead of stopping with nothing replaced");
  repair->add_flag("--keep-signatures", o.KeepSignatures,
                   "Keep the senders' signatures and each message's embedded name and date: gpg "
                   "takes only the encryption layer off and encrypts the rest as it is; each new "
                   "section is test-decrypted (this needs the recipient's secret key). One "
                   "section at a time");
  repair->add_flag("--allow-read-only", o.AllowReadOnly,
                   "Repair a mail file its owner may not write (which is refused otherwise); it "
                   "stays read-only");
  repair->add_option("--report", o.Report, "Write what became of every section to FILE as JSON")
      ->option_text("FILE");
  repair
      ->add_option("--gpg-timeout", o.GpgTimeout,
                   "End a gpg call that has not finished after SECONDS (default: no limit); "
                   "its section then fails and nothing is replaced")
      ->option_text("SECONDS")
      ->check(GpgTimeoutCheck());
  AddJobsOption(repair, o,
                "Re-encrypt N groups of sections at once, each group with one gpg call for "
                "its decryptions and one for its encryptions, each lane with a gpg-agent of its "
                "own (default: one per core this process may use, at most 8); 1: each section "
                "with its own two gpg calls, one after the other, through your own gpg-agent");
  AddQuietOption(repair, o,
                 "Print nothing but errors and what a repaired file could not keep of the old "
                 "one; the exit status tells the rest");
  AddPassphraseOption(repair, &o.PassphraseFd, "your secret key's passphrase");
  AddImapOptions(repair, o);
  repair
      ->add_option_function<std::string>(
          "--backup-dir", [&o](const std::string& text) { o.BackupDir = PathFromUtf8(text); },
          "IMAP: keep the originals in DIR/USER@HOST/FOLDER.mbox (default: \"Cryptmend IMAP "
          "backups\" in your documents folder)")
      ->option_text("DIR");

  return repair;
}

// The check subcommand and its options, filled into o when it is parsed.
CLI::App* AddCheckCommand(CLI::App& app, TRunOptions& o) {
  CLI::App* check = app.add_subcommand(
      "check",
      "Test-decrypt every section and list it (its mail, recipients, signature, name); "
      "changes nothing");
  CLI::Option* checkFiles =
      AddFilesOption(check, &o, "Mail file; more than one are checked in turn");
  AddProfileOption(check, &o,
                   "Check every mail file of the Thunderbird profile DIR (Mail/ and ImapMail/); "
                   "without DIR, of the default profile that the profiles command marks")
      ->excludes(checkFiles);
  check
      ->add_option("-u,--user-id", o.UserIds,
                   "Also tell whether each section is encrypted for exactly this user ID's key "
                   "(more than once for more recipients)")
      ->allow_extra_args(false);
  check->add_flag("--json", o.Json, "Print one JSON document instead of the lines");
  check->add_option("--report", o.Report, "Also write the JSON document to FILE")
      ->option_text("FILE");
  check
      ->add_option("--gpg-timeout", o.GpgTimeout,
                   "End a gpg call that has not finished after SECONDS (default: no limit)")
      ->option_text("SECONDS")
      ->check(GpgTimeoutCheck());
  AddJobsOption(check, o,
                "Test-decrypt N groups of sections at once, each with one gpg call and a "
                "gpg-agent of its own (default: one per core this process may use, at most 8); "
                "1: each section with its own gpg call, through your own gpg-agent");
  check->add_flag("-v,--verbose", o.Verbose,
                  "Also show on stderr the keys the user IDs name and each section as it is "
                  "reached (\"Processing section: k\")");
  AddQuietOption(check, o,
                 "Print nothing but errors and the lines (or the JSON); for many mail files no "
                 "file lines and no summary on stderr, only the files that failed");
  AddPassphraseOption(check, &o.PassphraseFd, "your secret key's passphrase");
  AddImapOptions(check, o);

  return check;
}

// The first word of the command line that is no option, when it names no subcommand of app
// (a typo such as "reapir"); "" otherwise.
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.empty() || word.front() == '-') continue;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
      if (sub->check_name(std::string(word))) return {};
    return std::string(word);
  }
  return {};
}

// Says that word is no command and names the commands there are.
void SayUnknownCommand(CLI::App& app, const std::string& word) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  std::cerr << TrFormat("Unknown command \"%s\". Commands: %s", ControlsEscaped(word).c_str(),
                        names.c_str())
            << std::endl;
}

// The profiles subcommand, its --json filled into *json when it is parsed.
CLI::App* AddProfilesCommand(CLI::App& app, bool* json) {
  CLI::App* profiles = app.add_subcommand(
      "profiles",
      "List your Thunderbird profiles (\"*\" the default) with the mail files of each, as "
      "Thunderbird's profiles.ini names them");
  profiles->add_flag("--json", *json, "Print one JSON document instead of the lines");
  return profiles;
}

// import-key: gpg reads the backup with this terminal, so that gpg-agent's pinentry asks for its
// passphrase there; this program never sees the passphrase. Says what gpg imported.
int ImportKey(const std::string& file, int passphraseFd) {
  std::string passphrase;
  if (!TakePassphrase(passphraseFd, &passphrase,
                      TrKey("Passphrase of the key backup (the GnuPG installed with this program "
                            "cannot ask for it): ")))
    return kExitError;
  const TKeyImport import = ImportKeyFile(file, true, {}, passphrase);
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  const std::string text = ImportText(import, file);
  if (!import.SecretKeysThere()) {
    std::cerr << text << std::endl;
    return kExitError;
  }
  TStdout::Write(text + '\n');
  return kExitDone;
}

CLI::App* AddImportKeyCommand(CLI::App& app, std::string* file, int* passphraseFd) {
  CLI::App* cmd = app.add_subcommand(
      "import-key",
      "Import a backup of your old secret key (from Thunderbird's OpenPGP Key Manager: File > "
      "Backup Secret Key(s) to File) into GnuPG; gpg asks for its passphrase");
  cmd->add_option("FILE", *file, "The key backup file")->required();
  AddPassphraseOption(cmd, passphraseFd, "the backup's passphrase");
  return cmd;
}

int CliMain(int argc, char** argv) {
  CLI::App app{"Re-encrypts the PGP sections of a Thunderbird mail file with gpg.",
               "cryptmend-cli"};
  app.set_version_flag("--version", [&app] {
    return std::string(app.get_name()) + " " + CRYPTMEND_VERSION + "\n" + GpgInUseText();
  });
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done, 3 done after \"Error calling GPG!\" (the rest copied unchanged),\n"
      "4 done but sections that gpg could not decrypt were kept (check: some would be),\n"
      "1 any other error, 2 usage; for many mail files the worst of theirs (0, 4, 3, 1);\n"
      "130 stopped by Ctrl-C (SIGINT), 143 by SIGTERM, 129 by SIGHUP.\n"
      "gpg is found on PATH, else beside this program in gnupg/bin; it uses GNUPGHOME.");

  std::string scanFile;
  CLI::App* scan = app.add_subcommand("scan", "Count the mails and the encrypted sections");
  scan->add_option("FILE", scanFile, "Mail file")->required();

  TRunOptions repairOpts, checkOpts;
  CLI::App* repair = AddRepairCommand(app, repairOpts);
  CLI::App* check = AddCheckCommand(app, checkOpts);
  bool profilesJson = false;
  CLI::App* profiles = AddProfilesCommand(app, &profilesJson);
  std::string importFile;
  int importPassphraseFd = -1;
  CLI::App* importKey = AddImportKeyCommand(app, &importFile, &importPassphraseFd);

  try {
    app.parse(argc, argv);
    for (const TRunOptions* o : {&repairOpts, &checkOpts})
      if ((o == &repairOpts ? repair : check)->parsed() && o->Files.empty() && o->Profile.empty() &&
          !o->DefaultProfile)
        throw CLI::RequiredError("FILE or --profile DIR");
    // Said here, not by CLI11's excludes(), whose note would stand in the help's option column.
    if (checkOpts.Quiet && checkOpts.Verbose) throw CLI::ExcludesError("--quiet", "--verbose");
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      if (const std::string word = UnknownCommand(app, argc, argv); !word.empty()) {
        SayUnknownCommand(app, word);
        return kExitUsage;
      }
    }
    int rc = app.exit(e);  // prints help, the version or the usage error
    return rc == 0 ? kExitDone : kExitUsage;
  }

  int exit = kExitError;
  try {
    if (importKey->parsed()) {
      exit = ImportKey(importFile, importPassphraseFd);
    } else {
      exit = profiles->parsed() ? ListProfiles(profilesJson)
                                : RunCommand(scan->parsed() ? &scanFile : nullptr, check->parsed(),
                                             check->parsed() ? checkOpts : repairOpts);
    }
    if (!TStdout::Finish()) exit = kExitError;
  } catch (const TUserError& e) {
    std::cerr << ShownErrorText(e) << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << Tr("Out of memory") << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  // The run has cleaned up after the stop; the status says the program was interrupted.
  return StopSignal != 0 ? EndForStop(StopSignal) : exit;
}

}  // namespace cm
