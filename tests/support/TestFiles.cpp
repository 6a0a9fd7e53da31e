// The tests' file helpers over the standard library and a few POSIX calls.
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cm::test {

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // Inserting a stream buffer that yields no characters only sets failbit on ss, so an empty file
  // and one that did not open both end as "".
  ss << f.rdbuf();
  return ss.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << bytes;
}

void PutFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteBytes(path, bytes);
}

void WriteScript(const std::string& path, const std::string& text) {
  WriteBytes(path, text);
  // A file made by ofstream has no execute bit; chmod adds it and, unlike file creation, ignores
  // the umask.
  chmod(path.c_str(), 0755);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X in place, which is why tmpl must be writable and
  // then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool CurrentTestFailed() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The test info is null outside a running test, which counts as not failed.
  return info && ::testing::Test::HasFailure();
}

TScratchDir::TScratchDir(const std::string& prefix) : Dir(MakeTempDir(prefix)) {}

TScratchDir::~TScratchDir() {
  if (CurrentTestFailed()) {
    std::fprintf(stderr, "kept scratch folder %s\n", Dir.c_str());
    return;
  }
  // With an error code remove_all reports failure without throwing; an exception leaving this
  // destructor would terminate the test binary.
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
}

}  // namespace cm::test
