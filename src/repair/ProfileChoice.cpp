// The rules of the profile's list of mail files.
#include "repair/ProfileChoice.h"

#include "env/Translate.h"
#include "env/UserError.h"

namespace cm {

std::string OfflineRowText() {
  return Tr("offline copy of IMAP mail: repairing it changes nothing on the server");
}

TOfferedFile OfferFile(const TFileEntry& entry, const std::filesystem::path& profile,
                       const std::optional<TMailCount>& count, const std::string& error) {
  TOfferedFile f;
  f.Entry = entry;
  f.Shown = entry.File.lexically_relative(profile).generic_string();
  if (f.Shown.empty() || f.Shown.starts_with("..")) f.Shown = entry.File.generic_string();
  if (count) f.Mails = count->Mails, f.Sections = count->Sections;
  if (!Runnable(entry)) {
    f.Greyed = true;
    f.Note = entry.Why;
  } else if (entry.Offline) {
    f.Greyed = true;
    f.Note = OfflineRowText();
  } else if (!count) {
    f.Greyed = true;
    f.Note = error;
  } else {
    f.Choosable = f.Sections > 0;
    f.Chosen = f.Choosable;
  }
  return f;
}

std::vector<TOfferedFile> OfferProfileFiles(const std::filesystem::path& profile) {
  std::vector<TOfferedFile> offered;
  for (const TFileEntry& e : ProfileEntries(profile)) {
    std::optional<TMailCount> count;
    std::string error;
    try {
      if (Runnable(e)) count = CountMail(e);
    } catch (const TUserError& ex) {
      error = ShownErrorText(ex);
    } catch (const std::exception& ex) {
      error = ex.what();
    }
    offered.push_back(OfferFile(e, profile, count, error));
  }
  return offered;
}

std::vector<TFileEntry> ChosenEntries(const std::vector<TOfferedFile>& offered,
                                      const std::vector<bool>& chosen) {
  std::vector<TFileEntry> entries;
  for (size_t i = 0; i < offered.size() && i < chosen.size(); ++i)
    if (chosen[i] && offered[i].Choosable) entries.push_back(offered[i].Entry);
  return entries;
}

size_t ChosenSections(const std::vector<TOfferedFile>& offered, const std::vector<bool>& chosen) {
  size_t sections = 0;
  for (size_t i = 0; i < offered.size() && i < chosen.size(); ++i)
    if (chosen[i] && offered[i].Choosable) sections += offered[i].Sections;
  return sections;
}

}  // namespace cm
