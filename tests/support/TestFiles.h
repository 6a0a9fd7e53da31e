// Toolkit-free file helpers of the tests (POSIX): whole-file reads and writes, scripts, and a
// scratch folder that is kept when its test fails. No gpg here.
#pragma once

#include <string>
#include <vector>

#include "TestText.h"

namespace cm::test {

// Returns the bytes of path; empty when it cannot be read.
std::string ReadBytes(const std::string& path);
// Replaces the content of path with bytes (creating it).
void WriteBytes(const std::string& path, const std::string& bytes);
void AppendBytes(const std::string& path, const std::string& bytes);
// Writes bytes to path as WriteBytes does, making the folders on the way first.
void PutFile(const std::string& path, const std::string& bytes);
// Writes a program text (a shell script with its #! line) to path, executable by its owner and
// others (0755).
void WriteScript(const std::string& path, const std::string& text);
// Returns true when path names anything, a dangling link included.
bool Exists(const std::string& path);

// A fresh folder /tmp/<prefix>XXXXXX, removed at the end unless the current test failed (its
// path is then printed, so the evidence stays).
class TScratchDir {
 public:
  explicit TScratchDir(const std::string& prefix = "cm-");
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::string& Path() const { return Dir; }
  std::string operator/(const std::string& name) const { return Dir + "/" + name; }

 private:
  std::string Dir;
};

// Returns a fresh folder /tmp/<prefix>XXXXXX that nobody removes (a GnuPG home that outlives
// its test when the test fails). Throws std::runtime_error when none can be made.
std::string MakeTempDir(const std::string& prefix);

// Returns true when the running test has failed so far.
bool CurrentTestFailed();

}  // namespace cm::test
