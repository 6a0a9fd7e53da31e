// The one place that turns system error codes into the texts users see.
#include "env/UserError.h"

#include <cerrno>
#include <cstring>

#include "env/Translate.h"

namespace cm {

TUserError::TUserError(std::string key, int number)
    : std::runtime_error(FormatText(key, number)),
      Key(std::move(key)),
      Kind(ArgKind::Number),
      Number(number) {}

TUserError::TUserError(std::string key, std::string text)
    : std::runtime_error(FormatText(key, text.c_str())),
      Key(std::move(key)),
      Kind(ArgKind::Text),
      TextArg(std::move(text)) {}

TUserError::TUserError(std::string key, std::string text, std::string text2)
    : std::runtime_error(FormatText(key, text.c_str(), text2.c_str())),
      Key(std::move(key)),
      Kind(ArgKind::TwoTexts),
      TextArg(std::move(text)),
      TextArg2(std::move(text2)) {}

std::string TUserError::Text() const {
  switch (Kind) {
    case ArgKind::Number:
      return TrFormat(Key, Number);
    case ArgKind::Text:
      return TrFormat(Key, TextArg.c_str());
    case ArgKind::TwoTexts:
      return TrFormat(Key, TextArg.c_str(), TextArg2.c_str());
    default:
      return Tr(Key);
  }
}

TUserError SystemIoError(int code) {
  // An errno value that only shares its number with a Windows code keeps "I/O error %d".
  if (code & kPlainErrnoFlag) return TUserError("I/O error %d", code & ~kPlainErrnoFlag);
  switch (code) {
    case 2:
      return TUserError("The specified file was not found");
    case 3:
      // Shown with the two characters %s in it, as the system's own text does.
      return TUserError("Invalid file name - %s");
    case 4:
      return TUserError("Too many open files");
    case 5:
      return TUserError("File access denied");
    default:
      return TUserError("I/O error %d", code);
  }
}

int ErrnoToSystemCode(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
      return 4;
    case EACCES:
    case EPERM:
      return 5;
    default:
      // EIO is 5 on Linux, yet a disk error is no denied access: keep its own number apart.
      return (err >= 2 && err <= 5) ? (err | kPlainErrnoFlag) : err;
  }
}

TUserError CannotOpenFileError(const std::string& path, int errnum) {
  return TUserError("Cannot open file \"%s\". %s", path, std::strerror(errnum));
}

}  // namespace cm
