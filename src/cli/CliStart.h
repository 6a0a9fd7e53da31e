// The command line's entry point, shared by the per-platform start files (CliStartPosix.cpp,
// CliStartWin32.cpp), which hand it the arguments as UTF-8.
#pragma once

#include <optional>
#include <string>

namespace cm {

// Runs the program with argv in UTF-8 (argv[0] the program); returns the exit status.
int CliMain(int argc, char** argv);

// True when standard error is a terminal that takes "\r" and the erase-line sequence, so a
// progress line can be rewritten in place.
bool StderrIsTerminal();

// Asks for a secret on the terminal, with the prompt on it and without echo; nothing when there
// is no terminal or the user ends the input.
std::optional<std::string> ReadSecretFromTerminal(const std::string& prompt);
// Reads a secret from an open descriptor (a pipe, say), up to its end or its first line end;
// nothing when it cannot be read.
std::optional<std::string> ReadSecretFromDescriptor(int fd);

}  // namespace cm
