// The one place that turns the system's failures into the texts users see.
#include "env/UserError.h"

#include "env/Translate.h"

namespace cm {

TUserError::TUserError(std::string key, int number)
    : std::runtime_error(FormatText(key, number)),
      Key(std::move(key)),
      Kind(TArgKind::Number),
      Number(number) {}

TUserError::TUserError(std::string key, std::string text)
    : std::runtime_error(FormatText(key, text.c_str())),
      Key(std::move(key)),
      Kind(TArgKind::Text),
      TextArg(std::move(text)) {}

TUserError::TUserError(std::string key, std::string text, std::string text2)
    : std::runtime_error(FormatText(key, text.c_str(), text2.c_str())),
      Key(std::move(key)),
      Kind(TArgKind::TwoTexts),
      TextArg(std::move(text)),
      TextArg2(std::move(text2)) {}

std::string TUserError::Text() const {
  switch (Kind) {
    case TArgKind::Number:
      return TrFormat(Key, Number);
    case TArgKind::Text:
      return TrFormat(Key, TextArg.c_str());
    case TArgKind::TwoTexts:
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
      // A code of 28 that fits no kind above gives "I/O error 28".
      return TUserError("I/O error %d", error.Code);
  }
}

}  // namespace

TUserError SystemIoError(const TSysError& error) { return WithSystem(IoTableError(error), error); }

TUserError CannotOpenFileError(const TSysError& error) {
  // The path is passed as an argument, so a % in it is not read as a format.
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

namespace {

// What the program was doing with the file, to follow an error text: "while writing \"%s\"".
const char* OperationKey(TSysOp op) {
  switch (op) {
    case TSysOp::Open:
      return TrKey("while opening \"%s\"");
    case TSysOp::Read:
    case TSysOp::Seek:
      return TrKey("while reading \"%s\"");
    case TSysOp::Create:
      return TrKey("while creating \"%s\"");
    case TSysOp::Write:
    case TSysOp::Close:
      return TrKey("while writing \"%s\"");
    case TSysOp::Sync:
      return TrKey("while saving \"%s\" to the disk");
    case TSysOp::Stat:
    case TSysOp::Resolve:
      return TrKey("while looking at \"%s\"");
    case TSysOp::Rename:
    case TSysOp::Replace:
      return TrKey("while renaming \"%s\"");
    case TSysOp::Link:
      return TrKey("while copying \"%s\"");
    case TSysOp::Delete:
      return TrKey("while deleting \"%s\"");
    case TSysOp::Lock:
      return TrKey("while locking \"%s\"");
    case TSysOp::MakeFolder:
      return TrKey("while making the folder \"%s\"");
    case TSysOp::List:
      return TrKey("while listing the folder \"%s\"");
    case TSysOp::Permissions:
      return TrKey("while setting the permissions of \"%s\"");
    default:
      return TrKey("with \"%s\"");
  }
}

}  // namespace

std::string ShownErrorText(const TUserError& error) {
  const std::string text = error.Text();
  if (error.System.Ok()) return text;
  const std::string path = PathText(error.System.Path);
  if (!path.empty() && text.find(path) != std::string::npos) return text;
  const std::string reason = SystemDescription(error.System.Code);
  if (path.empty()) return TrFormat("%s (%s)", text.c_str(), reason.c_str());
  // "I/O error 28" alone says neither which file nor what went wrong; the system's message
  // usually tells what to do (a full disk, a missing folder, a permission).
  const std::string doing = TrFormat(OperationKey(error.System.Op), path.c_str());
  return TrFormat("%s %s: %s", text.c_str(), doing.c_str(), reason.c_str());
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace cm
