// A sample mail file for the fault and kill tests, and the check that a file is either it or
// a complete repair of it: outside lines byte for byte, each section opening to its plaintext.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "repair/MailScan.h"

namespace cm::test {

struct TSampleMail {
  std::string Bytes;                    // the mail file, CR LF line ends
  std::vector<std::string> Outside;     // lines outside the sections, "#k" in place of section k
  std::vector<std::string> Plaintexts;  // of each section
  std::vector<std::vector<std::string>> Sections;  // the original lines of each section

  // Builds a mail file of `sections` sections for the old key (every other one with an
  // embedded name), each in a mail of its own, with fillerLines lines of text in all.
  static TSampleMail Make(TGpgTestHome& gpg, int sections, int fillerLines) {
    TSampleMail m;
    std::vector<std::string> lines;
    auto outside = [&](const std::string& line) {
      lines.push_back(line);
      m.Outside.push_back(line);
    };
    for (int k = 0; k < sections; ++k) {
      outside("From - Mon Jan  1 00:00:0" + std::to_string(k % 10) + " 2024");
      outside("Subject: mail " + std::to_string(k + 1));
      outside("");
      for (int f = 0; f < fillerLines / (sections + 1); ++f)
        outside("text " + std::to_string(k) + "." + std::to_string(f) + std::string(50, '-'));
      std::string plain = "secret " + std::to_string(k + 1) + "\n" + std::string(k * 7, 'p');
      m.Plaintexts.push_back(plain);
      std::vector<std::string> armour = SplitLines(
          gpg.Encrypt(plain, gpg.OldFpr, k % 2 ? "" : "part" + std::to_string(k + 1) + ".txt"));
      m.Sections.push_back(armour);
      lines.insert(lines.end(), armour.begin(), armour.end());
      m.Outside.push_back("#" + std::to_string(k + 1));
    }
    outside("last line");
    m.Bytes = CrLf(lines);
    return m;
  }

  // Returns how many sections of bytes are new armour opening to their plaintext, or -1 when
  // bytes is neither this mail nor a repair of it. With allowOldSections a section may also
  // still be its original armour.
  int Check(TGpgTestHome& gpg, const std::string& bytes, bool allowOldSections = true) const {
    TMailText text;
    text.Assign(bytes);
    std::vector<TBlock> index = BuildEncIndex(text, nullptr);
    if (index.size() != Sections.size()) return -1;
    std::vector<std::string> outside;
    int replaced = 0;
    size_t next = 0;
    for (size_t k = 0; k < index.size(); ++k) {
      for (; next < static_cast<size_t>(index[k].BlkStart); ++next)
        outside.emplace_back(text.Line(next));
      std::vector<std::string> section;
      std::string armour;
      for (int32_t j = index[k].BlkStart; j <= index[k].BlkEnd; ++j) {
        section.emplace_back(text.Line(j));
        armour += section.back() + "\n";
      }
      if (section == Sections[k]) {
        if (!allowOldSections) return -1;
      } else {
        TGpgTestHome::TDecrypted d = gpg.Decrypt(armour);
        if (d.ExitCode != 0 || d.Plaintext != Plaintexts[k]) return -1;
        ++replaced;
      }
      outside.push_back("#" + std::to_string(k + 1));
      next = static_cast<size_t>(index[k].BlkEnd) + 1;
    }
    for (; next < text.Count(); ++next) outside.emplace_back(text.Line(next));
    if (outside != Outside || bytes.size() < 2 || bytes.substr(bytes.size() - 2) != "\r\n")
      return -1;
    return replaced;
  }
};

// Runs fn in a child process with a private mount namespace (as root, or as the mapped root
// of a new user namespace); returns what the child wrote to its pipe, or "skip: ..." when no
// namespace can be had here.
inline std::string InMountNamespace(const std::function<std::string()>& fn) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "skip: no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string out;
    uid_t uid = getuid();
    gid_t gid = getgid();
    bool ok = unshare(CLONE_NEWNS) == 0;
    if (!ok && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      WriteBytes("/proc/self/setgroups", "deny");
      WriteBytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      WriteBytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      ok = true;
    }
    out = ok && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
              ? fn()
              : "skip: no mount namespace here";
    (void)!write(pipeFds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

}  // namespace cm::test
