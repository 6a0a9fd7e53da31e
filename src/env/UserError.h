// Errors that carry a user-visible text: an English key plus the values of its format.
#pragma once

#include <stdexcept>
#include <string>

#include "os/SysError.h"

namespace cm {

// Raised by file and decoding failures; the general error display shows Text().
// Key is the untranslated English text ("I/O error %d"); Arg fills its one %d or %s, if any.
// System is the failed call behind it, when the system refused something.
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
  enum class TArgKind { None, Number, Text, TwoTexts } Kind = TArgKind::None;
  int Number = 0;
  std::string TextArg;
  std::string TextArg2;
  TSysError System;
};

// Builds the error of a failed file operation from the system's code: "The specified file was
// not found", "Invalid file name - %s", "Too many open files", "File access denied", or
// "I/O error %d" with the code itself.
TUserError SystemIoError(const TSysError& error);

// Builds "Cannot open file \"%s\". %s" with the error's path and the system's own description of
// its code.
TUserError CannotOpenFileError(const TSysError& error);

// Builds the error of a failed decoding: "No mapping for the Unicode character exists in the
// target multi-byte code page" for text the code page cannot hold, else "Invalid code page".
TUserError DecodeError(const TSysError& error);

// Returns the text to show for an error that reached the user: Text(), then what the program was
// doing with which file and the system's own message, when the text does not name that file
// itself ("I/O error 28 while writing \"/m/.Inbox.tmp\": No space left on device"); without a
// file, Text() and the system's message; Text() alone when the system refused nothing.
std::string ShownErrorText(const TUserError& error);

// Returns the path as UTF-8, the form every user text holds.
std::string PathText(const std::filesystem::path& path);

}  // namespace cm
