// Language selection at start-up: options, configuration file location and the id table.
#include "env/LanguageSelect.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "env/PathPlaceholders.h"
#include "env/SpecialFolders.h"

namespace cm {

// Picks a language code of at most two characters and hands it to the installed platform.
// SelectLanguage stores the sub-folder and file name, registers the domains, then tries the
// sources in order: the arguments, the INI file, and the system's language ids mapped through a
// table. Reading the arguments also settles the configuration folder, so ConfigFileName becomes a
// full path on the way. All of this state is plain globals without a lock, so the two setters must
// run before SelectLanguage.
std::string SettingsSubFolder;
std::string ConfigFileName;

namespace {

std::vector<std::string> gArguments;
TTranslationPlatform gPlatform;

// A language code holds at most two characters; longer values are cut, never re-cased.
std::string CutCode(const std::string& value) {
  size_t end = 0;
  for (int chars = 0; end < value.size() && chars < 2; ++chars) {
    // Takes a lead byte, then the continuation bytes (10xxxxxx) after it, so the cut never splits
    // a UTF-8 character. "deu" gives "de".
    ++end;
    while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
  }
  return value.substr(0, end);
}

bool IsDelimOrDrive(char c) { return c == kPathDelim || (kPathColonIsDrive && c == ':'); }

size_t LastDelimOrDrive(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;)
    if (IsDelimOrDrive(path[i])) return i;
  return std::string::npos;
}

std::string WithTrailingDelim(std::string folder) {
  // The empty test guards back(); an empty folder becomes a lone delimiter.
  if (folder.empty() || folder.back() != kPathDelim) folder += kPathDelim;
  return folder;
}

// Makes a relative path absolute against the working folder and resolves "." and ".." by the
// text alone, as the system's full-path query does; a trailing delimiter is kept.
std::string FullPath(const std::string& relative) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::string joined = WithTrailingDelim(cwd) + relative;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(kPathDelim, start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // With no part left to drop, ".." is ignored, so the path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // After the last part end equals the size, so start passes it and the loop stops.
    start = end + 1;
  }
  std::string full;
  for (const std::string& part : parts) full += kPathDelim + part;
  if (full.empty() || joined.back() == kPathDelim) full += kPathDelim;
  return full;
}

// The folder the configuration file lives in, from the "ini" or "portable" value.
std::string ResolveConfigFolder(const std::string& folder) {
  if (IsAbsolutePath(folder)) {
    size_t last = LastDelimOrDrive(folder);
    // Only a dot behind the last delimiter marks a file name to cut off: "/opt/my.cfg" gives
    // "/opt/", while "/opt/app-1.2/" stays whole because the search starts at its end. A folder
    // with a dot in its last part therefore needs the trailing delimiter.
    bool hasExtension =
        folder.find('.', last == std::string::npos ? 0 : last + 1) != std::string::npos;
    return hasExtension && last != std::string::npos ? folder.substr(0, last + 1) : folder;
  }
  if (folder.find(kPathDelim) != std::string::npos) {
    std::string full = FullPath(folder);
    // The last part goes even without a dot: on POSIX "conf/my" gives the working folder plus
    // "conf/", and "conf/" gives the same.
    return full.substr(0, full.rfind(kPathDelim) + 1);
  }
  // Both an empty value and a bare name without a delimiter end up here.
  std::string appData = SpecialFolderPath(CSIDL_APPDATA);
  if (appData.empty()) return ProgramFolder();
  return WithTrailingDelim(appData) + SettingsSubFolder;
}

// The executable's file name with its extension replaced by ".cfg".
std::string DefaultConfigName() {
  std::string file = ProgramFilePath();
  size_t slash = LastDelimOrDrive(file);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Only the last dot counts: "tool.v2.exe" gives "tool.v2.cfg".
  if (dot != std::string::npos) name.resize(dot);
  return name + ".cfg";
}

}  // namespace

void SetProgramArguments(std::vector<std::string> args) { gArguments = std::move(args); }

void SetTranslationPlatform(TTranslationPlatform platform) { gPlatform = platform; }

void SelectLanguage(const std::string& settingsSubFolder, const std::string& configFileName,
                    const std::vector<std::string>& domains) {
  SettingsSubFolder = settingsSubFolder;
  if (!configFileName.empty()) ConfigFileName = configFileName;
  // Domains are registered before the language is activated; a null pointer skips its step.
  if (gPlatform.RegisterDomain)
    for (const std::string& domain : domains) gPlatform.RegisterDomain(domain);
  std::string code = DetermineLanguageCode();
  if (gPlatform.UseLanguage) gPlatform.UseLanguage(code);
}

std::string DetermineLanguageCode() {
  std::string code = ReadStartupLanguage();
  if (code.empty()) code = UiLanguageCode();
  return code;
}

std::string ReadStartupLanguage() {
  std::string code;
  std::string folder;
  for (const std::string& argument : gArguments) {
    if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) continue;
    std::string rest = argument.substr(1);
    if (TakeOptionValue(rest, "lang")) {
      // A later option overwrites an earlier one, so the last wins; "/L:de_AT" gives "de".
      code = CutCode(rest);
    } else if (TakeOptionValue(rest, "ini")) {
      folder = ExpandPathPlaceholders(rest);
    } else if (OptionNameMatches(rest, "portable")) {
      folder = ProgramFolder();
    }
  }
  // Runs even when an option gave the code, because ConfigFileName has to be completed either way.
  folder = ResolveConfigFolder(folder);
  if (ConfigFileName.empty()) ConfigFileName = DefaultConfigName();
  // The folder is put in front of the current text, so ConfigFileName must still be a bare name
  // here.
  ConfigFileName = WithTrailingDelim(folder) + ConfigFileName;
  if (code.empty()) code = CutCode(ReadIniString(ConfigFileName, "Language", "LangID"));
  return code;
}

std::string UiLanguageCode() {
  uint16_t id = SystemUiLanguageId();
  // The second id is asked only when the first is 0. A known language without a table row, such as
  // 0x11, gives an empty code and no second try.
  if (id == 0) id = SystemDefaultLanguageId();
  return CutCode(LanguageCodeFromLangId(id));
}

std::string LanguageCodeFromLangId(uint16_t langId) {
  struct TRow {
    uint16_t Primary;
    const char* Code;
  };
  // Primary languages with a code; every other primary language gives none.
  static constexpr TRow kTable[] = {
      {0x02, "bg"}, {0x05, "cs"}, {0x06, "da"}, {0x07, "de"}, {0x08, "el"}, {0x09, "en"},
      {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"}, {0x0E, "hu"}, {0x10, "it"}, {0x13, "nl"},
      {0x14, "no"}, {0x15, "pl"}, {0x16, "pt"}, {0x18, "ro"}, {0x19, "ru"}, {0x1A, "hr"},
      {0x1B, "sk"}, {0x1C, "sq"}, {0x1D, "sv"}, {0x1F, "tr"}, {0x22, "uk"}, {0x24, "sl"},
      {0x25, "et"}, {0x26, "lv"}, {0x27, "lt"}};
  // The mask drops the sublanguage bits: 0x0C07 & 0x3FF is 0x07, which gives "de". Id 0 matches no
  // row.
  for (const TRow& row : kTable)
    if (row.Primary == (langId & 0x3FF)) return row.Code;
  return {};
}

bool TakeOptionValue(std::string& arg, const std::string& fullName) {
  // Splitting at the first colon keeps later ones in the value: "ini:C:\cfg" leaves "C:\cfg".
  size_t colon = arg.find(':');
  if (colon == std::string::npos) return false;
  if (!OptionNameMatches(arg.substr(0, colon), fullName)) return false;
  arg.erase(0, colon + 1);
  return true;
}

bool OptionNameMatches(const std::string& typedName, const std::string& fullName) {
  if (typedName.size() > fullName.size()) return false;
  // Only the typed side is lowered, so fullName must be lower case already.
  for (size_t i = 0; i < typedName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(typedName[i])) != fullName[i]) return false;
  return true;
}

bool IsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == kPathDelim) return true;
  return kPathColonIsDrive && path.find(':') != std::string::npos;
}

}  // namespace cm
