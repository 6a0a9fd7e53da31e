// Errors that carry a user-visible text: an English key plus the values of its format.
#pragma once

#include <stdexcept>
#include <string>

namespace cm {

// Raised by file and decoding failures; the general error display shows Text().
// Key is the untranslated English text ("I/O error %d"); Arg fills its one %d or %s, if any.
class TUserError : public std::runtime_error {
 public:
  explicit TUserError(std::string key) : std::runtime_error(key), Key(std::move(key)) {}
  TUserError(std::string key, int number);
  TUserError(std::string key, std::string text);
  // Fills a key with two %s ("Cannot open file \"%s\". %s").
  TUserError(std::string key, std::string text, std::string text2);

  // Returns the translated text with its value filled in.
  std::string Text() const;

  std::string Key;
  enum class ArgKind { None, Number, Text, TwoTexts } Kind = ArgKind::None;
  int Number = 0;
  std::string TextArg;
  std::string TextArg2;
};

// Builds the exception for a failed file operation from a system error code (errno on POSIX,
// GetLastError on Windows): 2, 3, 4, 5 get their fixed texts, any other code "I/O error %d".
TUserError SystemIoError(int code);

// Set by ErrnoToSystemCode on an errno value from 2 to 5 that is not one of the mapped ones
// (EIO, EINTR, ESRCH), so that SystemIoError shows it as "I/O error %d" with its own number.
inline constexpr int kPlainErrnoFlag = 0x40000000;

// Maps an errno value to the Windows error numbering the texts are keyed by (ENOENT 2,
// ENOTDIR/ENAMETOOLONG 3, EMFILE 4, EACCES/EPERM 5, anything else unchanged; see
// kPlainErrnoFlag for the few that would collide).
int ErrnoToSystemCode(int err);

// Builds "Cannot open file \"%s\". %s" with the path and the system's own description of errnum.
TUserError CannotOpenFileError(const std::string& path, int errnum);

}  // namespace cm
