// Runs a program as a child of the test with a chosen environment and captures its output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cm::test {

struct TProcResult {
  int Exit = -1;    // exit status, or 128 + signal when the child was killed
  std::string Out;  // everything the child wrote to stdout
  std::string Err;  // everything the child wrote to stderr
};

// Environment changes for a child: a value sets a variable, std::nullopt removes it.
using TEnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs program with args (argv[0] is the program) in the current environment changed by env;
// a bare program name is looked up on this process's PATH.
// onErr, if given, sees the stderr text collected so far after each read and every 50 ms while
// the child is silent, with the child's pid,
// so a test can react to what the child reports (for example by sending it a signal).
// errOnTerminal gives the child a pseudo-terminal for stderr (its line ends then read "\r\n").
// Aborts the test binary when the child cannot be started.
TProcResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const TEnvChanges& env = {},
                       const std::function<void(const std::string&, pid_t)>& onErr = {},
                       bool errOnTerminal = false);

}  // namespace cm::test
