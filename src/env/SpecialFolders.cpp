// The folder look-ups that are the same on every platform, built on the platform's own ones.
#include "env/SpecialFolders.h"

namespace cm {

std::string ProgramFilesFolder(ProgramFilesKind kind) {
  const char* variable = nullptr;
  int fallback = CSIDL_PROGRAM_FILES;
  switch (kind) {
    case ProgramFilesKind::ProgramFiles:
      break;
    case ProgramFilesKind::ProgramFilesX86:
      variable = "ProgramFiles(x86)";
      break;
    case ProgramFilesKind::CommonFilesX86:
      variable = "CommonProgramFiles(x86)";
      fallback = CSIDL_PROGRAM_FILES_COMMON;
      break;
    case ProgramFilesKind::ProgramFiles64:
      variable = "ProgramW6432";
      break;
    case ProgramFilesKind::CommonFiles64:
      variable = "CommonProgramW6432";
      fallback = CSIDL_PROGRAM_FILES_COMMON;
      break;
  }
  if (variable) {
    std::string value = EnvironmentValue(variable);
    if (!value.empty()) return value;
  }
  return SpecialFolderPath(fallback);
}

}  // namespace cm
