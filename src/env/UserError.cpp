// The one place that turns the system's failures into the texts users see.
#include "env/UserError.h"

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

namespace {

TUserError WithSystem(TUserError error, const TSysError& system) {
  error.System = system;
  return error;
}

TUserError IoTableError(const TSysError& error) {
  switch (KindOfSystemCode(error.Code)) {
    case TSysCodeKind::NotFound:
      return TUserError("The specified file was not found");
    case TSysCodeKind::BadName:
      // Shown with the two characters %s in it, as the system's own text does.
      return TUserError("Invalid file name - %s");
    case TSysCodeKind::TooManyOpen:
      return TUserError("Too many open files");
    case TSysCodeKind::Denied:
      return TUserError("File access denied");
    default:
      return TUserError("I/O error %d", error.Code);
  }
}

}  // namespace

TUserError SystemIoError(const TSysError& error) { return WithSystem(IoTableError(error), error); }

TUserError CannotOpenFileError(const TSysError& error) {
  return WithSystem(TUserError("Cannot open file \"%s\". %s", PathText(error.Path),
                               SystemDescription(error.Code)),
                    error);
}

TUserError DecodeError(const TSysError& error) {
  if (error.Op == TSysOp::Decode)
    return WithSystem(
        TUserError(
            "No mapping for the Unicode character exists in the target multi-byte code page"),
        error);
  return WithSystem(TUserError("Invalid code page"), error);
}

std::string ShownErrorText(const TUserError& error) {
  const std::string text = error.Text();
  const std::string path = PathText(error.System.Path);
  if (path.empty() || text.find(path) != std::string::npos) return text;
  return TrFormat("%s: \"%s\" (%s)", text.c_str(), path.c_str(),
                  SystemDescription(error.System.Code).c_str());
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace cm
