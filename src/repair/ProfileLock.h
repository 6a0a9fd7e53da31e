// Tells whether a mail file lies in a Thunderbird profile that a running Thunderbird holds.
#pragma once

#include <filesystem>

namespace cm {

// Walks up from the mail file's folder to the root; returns true when one of these folders is a
// Thunderbird profile (it holds ".parentlock" and/or "lock") whose lock another live process
// holds. POSIX: an fcntl lock on ".parentlock", or a "lock" link whose target ends in
// "+<pid>" of a live process. Never throws; an unreadable lock counts as not held.
bool ProfileInUse(const std::filesystem::path& mailFile);

// Returns true when dir is a Thunderbird profile whose lock a live process holds (the platform's
// part of ProfileInUse).
bool ProfileFolderLocked(const std::filesystem::path& dir);

}  // namespace cm
