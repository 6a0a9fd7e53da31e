// Fixed surroundings for the environment fuzz targets: a private home and configuration folder,
// so that folder look-ups and the configuration file give the same answers on every run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace cmfuzz {

// Returns the folder made for this process (below /tmp), creating it and the variables once.
inline const std::filesystem::path& FuzzHome() {
  static const std::filesystem::path home = [] {
    std::filesystem::path h =
        std::filesystem::temp_directory_path() / ("cm-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(h / "config");
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    setenv("USER", "fuzzer", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(FuzzHome(), ec);
    });
    return h;
  }();
  return home;
}

// Writes a file whole.
inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace cmfuzz
