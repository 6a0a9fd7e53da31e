// The notes a run hands back about what the repaired file could not keep of the mail file.
#pragma once

#include <string>
#include <vector>

#include "os/FileSys.h"

namespace cm {

// Returns one translated line for each thing `copy` says was not kept on file (its owner, its
// group, its access list, each other extended attribute), with what that means for its access;
// none when everything was kept.
std::vector<std::string> AttributeNotes(const TAttributeCopy& copy, const std::string& file);

}  // namespace cm
