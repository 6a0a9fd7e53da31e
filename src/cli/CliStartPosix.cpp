// Start of the command line on POSIX: the arguments and the output are the locale's bytes,
// UTF-8 on any current system, and pass as they are.
#include <unistd.h>

#include "cli/CliStart.h"

bool cm::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int main(int argc, char** argv) { return cm::CliMain(argc, argv); }
