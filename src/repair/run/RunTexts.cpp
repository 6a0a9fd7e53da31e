// The report and the summary texts of a run.
#include "repair/run/RunTexts.h"

#include <algorithm>

#include "env/ShownText.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "os/FileSys.h"
#include "repair/GpgKeys.h"

namespace cm {
namespace {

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

// The summary's line of counts: those that are not 0, the replaced ones always; nothingFirst
// also opens an unchanged run with "Nothing was changed." in place of "Replaced: 0.".
std::string CountsLine(const TRunResult& result, bool checkOnly, bool nothingFirst) {
  unsigned count[5] = {};
  for (const TSectionReport& r : result.Sections) ++count[static_cast<size_t>(r.Outcome)];
  // Sections re-encrypted in a run that then ended unswapped were never written.
  if (!checkOnly) count[0] = static_cast<unsigned>(ReplacedCount(result));
  const bool nothingWritten =
      !checkOnly && count[0] == 0 &&
      (nothingFirst || result.Outcome == TRunOutcome::SectionFailed ||
       result.Outcome == TRunOutcome::Stopped || result.Outcome == TRunOutcome::NotReplaced);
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
  return text;
}

// A line for every section that was kept because gpg could not decrypt it, or failed, with the
// header lines of its mail.
std::string KeptAndFailedLines(const TRunResult& result, bool checkOnly) {
  std::string text;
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
  return text;
}

// RunSummaryText; nothingFirst as in CountsLine.
std::string SummaryText(const TRunResult& result, bool checkOnly, bool nothingFirst) {
  std::string text =
      CountsLine(result, checkOnly, nothingFirst) + KeptAndFailedLines(result, checkOnly);
  for (const std::string& note : result.PartNotes) text += "\n" + note;
  return text;
}

}  // namespace

TSectionReport ReportOf(const TSectionJob& job, TSectionOutcome outcome, const TRunRecipients& to) {
  TSectionReport r;
  r.Number = static_cast<uint32_t>(job.K + 1);
  r.Facts = job.Facts;
  if (outcome == TSectionOutcome::Replaced) r.NewKeyIds = job.NewKeyIds;
  r.Opens = job.Opens;
  r.Reason = job.Reason;
  if (to.Known()) r.ForRecipient = to.Exactly(job.Facts.KeyIds);
  r.Outcome = outcome;
  return r;
}

void Record(TRunResult& result, TSectionReport report) {
  switch (report.Outcome) {
    case TSectionOutcome::Replaced:
      ++result.SectionsReplaced;
      break;
    case TSectionOutcome::SignedOnly:
    case TSectionOutcome::AlreadyForRecipient:
      ++result.SectionsUnchanged;
      break;
    case TSectionOutcome::Kept:
      ++result.SectionsKept;
      break;
    case TSectionOutcome::Failed:
      break;
  }
  result.Sections.push_back(std::move(report));
}

std::string SectionFailedText(const std::filesystem::path& mailFile, const TSectionSpan& s,
                              int32_t k, const std::string& reason) {
  std::string msg = TrFormat("Section %u could not be re-encrypted: %s.",
                             static_cast<unsigned>(k + 1), reason.c_str());
  for (const std::string& header : MailHeaderOfSection(mailFile, s)) msg += "\n" + header;
  return msg + "\n" + Tr("The mail file was left as it is.");
}

int32_t ReplacedCount(const TRunResult& result) {
  int32_t n = 0;
  for (const TSectionReport& r : result.Sections) n += InNewFile(result, r) ? 1 : 0;
  return n;
}

bool EverySectionReplaced(const TRunResult& result) {
  return (result.Outcome == TRunOutcome::Done) && !result.Sections.empty() &&
         ReplacedCount(result) == static_cast<int32_t>(result.Sections.size());
}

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

}  // namespace cm
