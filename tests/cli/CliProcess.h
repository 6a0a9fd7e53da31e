// Runs cryptmend-cli (or any program) as a child with a chosen environment and captures it.
#pragma once

#include <filesystem>

#include "TestProcess.h"

namespace cm::test {

// Returns the path of the cryptmend-cli executable under test.
std::filesystem::path CliPath();

}  // namespace cm::test
