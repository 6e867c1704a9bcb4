/*
 * Each class makes its change in the constructor and undoes it in the destructor, so a test that
 * returns early still cleans up. The text helpers read and write files whole, in binary, so line
 * ends arrive unchanged.
 */
#pragma once
// Test helpers: a scratch folder removed at the end, and environment variables set for one
// test and restored after it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/system.h"

namespace kalondra::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("kalondra-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      // Returns false when the folder already exists, so an existing folder is never adopted and
      // later deleted; another name is tried, up to 16 times.
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("no scratch folder");
  }
  ~ScratchFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other was still using it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // An absolute `p` replaces the scratch path instead of extending it.
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) environment variables; the old values come back on exit.
class EnvOverride {
 public:
  EnvOverride(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, which may invalidate the pointer from getenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set_environment(name, value);
    }
  }
  ~EnvOverride() {
    // Reverse order matters when a name is listed twice: with X first set to 1 and then to 2,
    // undoing restores 1 and then the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      set_environment(it->first, it->second);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kalondra::testing
