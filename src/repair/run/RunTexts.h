// What a run reports: a section's line in the result and the counts, and the message for a
// section gpg could not re-encrypt. The summary and end texts are declared in RepairRun.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "repair/MailScan.h"
#include "repair/RepairRun.h"
#include "repair/run/Recipients.h"
#include "repair/run/SectionJob.h"

namespace cm {

// Returns the report of a section (its header lines and encoding left to the caller): its
// number, gpg's facts, the new keys of a replaced one, and whether it is exactly for the
// recipients once they are known.
TSectionReport ReportOf(const TSectionJob& job, TSectionOutcome outcome, const TRunRecipients& to);

// Adds a section's report to the result and to its counts.
void Record(TRunResult& result, TSectionReport report);

// Returns the message for a section gpg could not re-encrypt: which section (k from 0), gpg's
// reason, the Date, From and Subject lines of its mail as the file holds them (none when they
// cannot be read), and that the mail file was left as it is.
std::string SectionFailedText(const std::filesystem::path& mailFile, const TSectionSpan& s,
                              int32_t k, const std::string& reason);

}  // namespace cm
