// Test helpers that change this process's environment for the lifetime of an object and put it
// back afterwards: any variables, PATH, and the run's temporary folder.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cm::test {

// Sets environment variables for one test and restores them afterwards.
class TEnvGuard {
 public:
  TEnvGuard() = default;
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;
  ~TEnvGuard() {
    for (auto& [name, value] : Saved) Put(name, value);
  }

  // Sets name to value; nullopt unsets it.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!Saved.count(name)) {
      const char* old = std::getenv(name.c_str());
      Saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Put(name, value);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

  std::map<std::string, std::optional<std::string>> Saved;
};

// Sets PATH for the lifetime of this object.
class TPathOverride {
 public:
  explicit TPathOverride(const std::string& path) { Guard.Set("PATH", path); }

 private:
  TEnvGuard Guard;
};

// Returns dir followed by this process's PATH, for a stand-in program that must be found first.
std::string PathWithFirst(const std::string& dir);

// Points TempFolder() at a folder of its own (TMPDIR set, XDG_RUNTIME_DIR unset) for the
// lifetime of this object, so a test can see every working file a run leaves.
class TPrivateTemp {
 public:
  explicit TPrivateTemp(const std::string& dir);
  // Returns the entries left inside the run's temporary folder (TempFolder()).
  std::vector<std::string> Leftovers() const;

 private:
  TEnvGuard Guard;
};

}  // namespace cm::test
