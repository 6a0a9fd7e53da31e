// The command line's entry point, shared by the per-platform start files (CliStartPosix.cpp,
// CliStartWin32.cpp), which hand it the arguments as UTF-8.
#pragma once

namespace cm {

// Runs the program with argv in UTF-8 (argv[0] the program); returns the exit status.
int CliMain(int argc, char** argv);

// True when standard error is a terminal that takes "\r" and the erase-line sequence, so a
// progress line can be rewritten in place.
bool StderrIsTerminal();

}  // namespace cm
