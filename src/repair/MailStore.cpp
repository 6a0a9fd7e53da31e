// The walk through a profile's mail folders.
#include "repair/MailStore.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "os/FileSys.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

bool EndsWithNoCase(std::string_view s, std::string_view end) {
  if (s.size() < end.size()) return false;
  return std::equal(end.begin(), end.end(), s.end() - end.size(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

bool IsDir(const fs::path& p) {
  const TSysResult<TNameInfo> info = GetNameInfo(p);
  return info.Ok() && info.Value.Kind == TNameKind::Folder;
}

class TWalk {
 public:
  explicit TWalk(TMailStore* store) : Store(store) {}

  // Walks one mail folder: an account's top folder or the X.sbd/ of a folder X.
  void Folder(const fs::path& dir) {
    for (const TFolderEntry& e : List(dir)) {
      const std::string name = e.Name.string();
      const fs::path path = dir / e.Name;
      if (e.Kind == TNameKind::Folder) {
        if (!name.empty() && name[0] == '.') continue;
        if (EndsWithNoCase(name, ".sbd"))
          Folder(path);
        else if (IsDir(path / "cur") && IsDir(path / "new"))
          Store->Maildirs.push_back(path);
        // Any other folder (X.mozmsgs, a search index) holds no mail of Thunderbird's.
        continue;
      }
      if (!IsMailFileName(name)) continue;
      if (e.Kind == TNameKind::Link)
        Store->Links.push_back(path);
      else if (e.Kind == TNameKind::File)
        Store->MailFiles.push_back(path);
    }
  }

  // Walks Mail/ or ImapMail/: each account or server has a folder there.
  void Root(const fs::path& dir) {
    const TSysResult<TNameInfo> info = GetNameInfo(dir);
    if (!info.Ok()) return;
    if (info.Value.Kind == TNameKind::Link) {
      Store->Links.push_back(dir);
      return;
    }
    if (info.Value.Kind != TNameKind::Folder) return;
    for (const TFolderEntry& e : List(dir)) {
      if (e.Kind == TNameKind::Link)
        Store->Links.push_back(dir / e.Name);
      else if (e.Kind == TNameKind::Folder)
        Folder(dir / e.Name);
    }
  }

 private:
  // The entries of a folder sorted by name; a folder that cannot be listed is noted.
  std::vector<TFolderEntry> List(const fs::path& dir) {
    TSysResult<std::vector<TFolderEntry>> list = ListFolder(dir);
    if (!list.Ok()) Store->Unreadable.emplace_back(dir, SystemDescription(list.Error.Code));
    std::sort(list.Value.begin(), list.Value.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return std::move(list.Value);
  }

  TMailStore* Store;
};

}  // namespace

bool IsMailFileName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '~') return false;
  // Thunderbird's summaries, indexes, filter rules, logs, feed lists and databases.
  static constexpr std::array<std::string_view, 12> kNotMail = {
      ".msf",  ".snm", ".toc",    ".mozmsgs",        ".json",       ".dat",
      ".html", ".htm", ".sqlite", ".sqlite-journal", ".sqlite-wal", ".sqlite-shm"};
  for (std::string_view end : kNotMail)
    if (EndsWithNoCase(name, end)) return false;
  return true;
}

TMailStore FindMailStore(const fs::path& profile) {
  TMailStore store;
  TWalk walk(&store);
  walk.Root(profile / "Mail");
  walk.Root(profile / "ImapMail");
  // Each folder is listed in name order already; across folders a parent's file "X" must come
  // before "X.sbd/..." and after "X-Y", which the path order gives.
  std::sort(store.MailFiles.begin(), store.MailFiles.end());
  std::sort(store.Maildirs.begin(), store.Maildirs.end());
  std::sort(store.Links.begin(), store.Links.end());
  return store;
}

bool IsOfflineImapCopy(const fs::path& mailFile) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(mailFile, ec);
  if (ec) p = fs::absolute(mailFile, ec).lexically_normal();
  for (fs::path dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const std::string name = dir.filename().string();
    if (name.size() == 8 && EndsWithNoCase(name, "imapmail")) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

}  // namespace cm
