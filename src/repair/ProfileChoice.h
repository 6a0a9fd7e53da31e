// Which mail files of a Thunderbird profile the window offers for a repair, which of them are
// chosen to begin with, and why the others cannot be chosen. Toolkit-free, so the rules are
// tested without a screen.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "repair/ManyRuns.h"

namespace cm {

struct TOfferedFile {
  TFileEntry Entry;
  std::string Shown;  // its path below the profile, "/" between the parts
  size_t Mails = 0, Sections = 0;
  bool Choosable = false;  // the user may choose it
  bool Chosen = false;     // chosen to begin with
  bool Greyed = false;     // shown as what cannot be repaired here
  std::string Note;        // translated: why it cannot be chosen; empty when it can
};

// Decides on one entry of the profile folder profile. count is its scan (nullopt when the scan
// failed with error). Offline IMAP copies are never chosen: their repair changes nothing on the
// server. A file without sections is offered unchosen and cannot be chosen.
TOfferedFile OfferFile(const TFileEntry& entry, const std::filesystem::path& profile,
                       const std::optional<TMailCount>& count, const std::string& error = {});

// Scans every entry of ProfileEntries(profile) and decides on each, in path order. Never throws.
std::vector<TOfferedFile> OfferProfileFiles(const std::filesystem::path& profile);

// The entries of the files chosen (chosen[i] for offered[i]) that may be chosen, in order.
std::vector<TFileEntry> ChosenEntries(const std::vector<TOfferedFile>& offered,
                                      const std::vector<bool>& chosen);

// The sum of the sections of the chosen entries, as ChosenEntries picks them.
size_t ChosenSections(const std::vector<TOfferedFile>& offered, const std::vector<bool>& chosen);

// The translated note on an offline IMAP copy in the list.
std::string OfflineRowText();

}  // namespace cm
