// Where a child named by a bare word (gpg, gpgconf, gpg-connect-agent) is found, the same way
// for the start and for saying which program a run uses.
#pragma once

#include <string>
#include <vector>

namespace cm {

// The folder of the GnuPG that is shipped with this program: "gnupg/bin" beside the program's
// executable (the installer's and the portable zip's layout), with a trailing delimiter; empty
// when the program's folder is unknown.
std::string OwnGnupgFolder();

// Returns the paths to try, in order, for a program named by a bare word: each folder of PATH
// (the system's default when it is unset) joined with the name, then the same in OwnGnupgFolder.
// On POSIX an empty PATH entry means the working folder, as for posix_spawnp; on Windows the
// name gains ".exe" when it has no extension, and neither the current folder nor the program's
// own folder is searched (Windows' own search looks there before PATH, so a gpg.exe left in a
// download folder would run instead of the user's).
std::vector<std::string> ProgramCandidates(const std::string& name);

// Which program a bare name starts: the first candidate that is a file we may run.
struct TFoundProgram {
  std::string Path;  // empty: none
  bool Own = false;  // found in OwnGnupgFolder, not in PATH
};
TFoundProgram FindProgram(const std::string& name);

}  // namespace cm
