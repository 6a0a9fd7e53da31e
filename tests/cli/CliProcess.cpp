// Where the CLI tests find the program under test.
#include "CliProcess.h"

namespace cm::test {

std::filesystem::path CliPath() { return CRYPTMEND_CLI_PATH; }

}  // namespace cm::test
