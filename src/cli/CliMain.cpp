// cryptmend-cli: the command-line front end of the repair engine (scan and repair a mail file).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "env/FileSys.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "repair/MailScan.h"
#include "repair/RepairRun.h"

#ifndef CRYPTMEND_VERSION
#define CRYPTMEND_VERSION "1.0.0"
#endif

namespace cm {
namespace {

// Exit statuses of the program.
constexpr int kExitDone = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDoneAfterGpgError = 3;

volatile std::sig_atomic_t StopSignal = 0;

// Asks the run to stop: the running gpg and all it started are ended within a second, then
// the working files and the partial copy are removed. Every further signal only asks again,
// so no second Ctrl-C can leave a plaintext behind.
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

// Drives a run from the terminal: status and errors to stderr, the viewer's text to stdout.
class TCliDriver : public TRunDriver {
 public:
  void SetStatus(const std::string& text) override { std::cerr << text << std::endl; }
  void ReportError(const std::string& text) override { std::cerr << text << std::endl; }
  void ShowText(const std::string& title, const std::string& text) override {
    if (!title.empty()) std::cout << title << '\n';
    std::cout << text;
    if (!text.empty() && text.back() != '\n') std::cout << '\n';
    std::cout.flush();
  }
  bool StopRequested() override { return StopSignal != 0; }
};

// Scans a mail file; reports "File not found!" and returns false when the path is missing or a
// folder. File failures escape as TUserError.
bool ScanFile(const std::filesystem::path& file, TMailIndex* index) {
  if (!FileExists(file)) {
    std::cerr << Tr("File not found!") << std::endl;
    return false;
  }
  *index = ScanMailFile(file);
  return true;
}

int Scan(const std::filesystem::path& file) {
  TMailIndex index;
  if (!ScanFile(file, &index)) return kExitError;
  std::cout << TrFormat("Total number of mails: %u", static_cast<unsigned>(index.Mails)) << '\n'
            << TrFormat("Number of encrypted sections: %u",
                        static_cast<unsigned>(index.Sections.size()))
            << std::endl;
  return kExitDone;
}

int Repair(const std::filesystem::path& file, const std::string& userId, int gpgTimeout, int jobs) {
  TMailIndex index;
  if (!ScanFile(file, &index)) return kExitError;

  TCliDriver driver;
  TRunInput input;
  input.MailFile = file;
  input.Index = &index;
  input.UserId = userId;
  input.GpgTimeoutSeconds = gpgTimeout;
  input.Jobs = jobs;
  TRunResult result = RepairMailFile(input, driver);
  if (result.Outcome == TRunOutcome::Done || result.Outcome == TRunOutcome::DoneAfterGpgError)
    std::cerr << TrFormat("The old mail file is kept as \"%s\".", result.BackupFile.c_str())
              << std::endl;
  switch (result.Outcome) {
    case TRunOutcome::Done:
      return kExitDone;
    case TRunOutcome::DoneAfterGpgError:
      return kExitDoneAfterGpgError;
    case TRunOutcome::Stopped:
      std::cerr << Tr("Stopped before all sections were done; the mail file was not changed.")
                << std::endl;
      return kExitError;
    case TRunOutcome::NotReplaced:
    case TRunOutcome::SectionFailed:
      // The run has said why through ReportError.
      return kExitError;
  }
  return kExitError;
}

int Main(int argc, char** argv) {
  CLI::App app{"Re-encrypts the PGP sections of a Thunderbird mail file with gpg.",
               "cryptmend-cli"};
  app.set_version_flag("--version", CRYPTMEND_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done, 3 done after \"Error calling GPG!\" (the rest copied unchanged),\n"
      "1 any other error, 2 usage. gpg is found on PATH and uses GNUPGHOME.");

  std::string scanFile;
  CLI::App* scan = app.add_subcommand("scan", "Count the mails and the encrypted sections");
  scan->add_option("FILE", scanFile, "Mail file")->required();

  std::string repairFile, userId;
  CLI::App* repair = app.add_subcommand(
      "repair",
      "Re-encrypt every section for USER-ID; the old file is kept as .FILE.bak beside it");
  repair->add_option("FILE", repairFile, "Mail file")->required();
  repair->add_option("-u,--user-id", userId, "GnuPG user ID to encrypt for, passed as typed")
      ->required();
  int gpgTimeout = 0;
  repair
      ->add_option("--gpg-timeout", gpgTimeout,
                   "End a gpg call that has not finished after SECONDS (default: no limit); "
                   "its section then fails and nothing is replaced")
      ->option_text("SECONDS")
      ->check(CLI::NonNegativeNumber);
  int jobs = DefaultJobs();
  repair
      ->add_option("--jobs", jobs,
                   "Re-encrypt N groups of sections at once, each group with one gpg call for "
                   "its decryptions and one for its encryptions (default: one per core, at most "
                   "4); 1: each section with its own two gpg calls, one after the other")
      ->option_text("N")
      ->check(CLI::Range(1, 64));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);  // prints help, the version or the usage error
    return rc == 0 ? kExitDone : kExitUsage;
  }

  try {
    if (scan->parsed()) return Scan(scanFile);
    InstallStopHandlers();
    return Repair(repairFile, userId, gpgTimeout, jobs);
  } catch (const TUserError& e) {
    std::cerr << e.Text() << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << Tr("Out of memory") << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  return kExitError;
}

}  // namespace
}  // namespace cm

int main(int argc, char** argv) { return cm::Main(argc, argv); }
