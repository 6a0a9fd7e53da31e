// The process table as /proc shows it.
#include "ProcFs.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace cm::test {

// Answers questions about processes from the text files under /proc, where a process may vanish
// between two reads. The functions are independent and keep no state, so each result is a snapshot
// that may be out of date on return.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while its command line was read (ESRCH)
    }
    bool all = true;
    // NUL bytes separate the arguments in cmdline, so a part with a space cannot match across two
    // of them.
    for (const std::string& part : parts) all = all && cmdline.find(part) != std::string::npos;
    if (all) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The kernel lists a child under the thread that created it, so one thread's file is not
    // enough.
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

std::string ProgramName(pid_t pid) {
  std::string comm;
  std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
  return comm;
}

}  // namespace cm::test
