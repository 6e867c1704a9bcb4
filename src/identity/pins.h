#pragma once
// What this device learned the first time it met someone, to hold them to it later (trust on
// first use): the identity key of each device it has had a session with, the certificate of
// each server it reached without being able to verify it.
//
// One small text file per kind, beside the identity file, one entry per line:
//
//   <name> <value>[ <mark>...]
//
// A name (a device ID, a server address) and a value (a key, a fingerprint) have no blanks; marks
// are extra facts learned about the entry ("cpace"). Lines starting with '#', blank lines and
// lines that are not an entry are kept as they are and otherwise ignored, so a user may annotate
// the file; deleting an entry's line makes the next meeting a first one again.
//
// Every call reads the file afresh and every change rewrites it atomically (a temporary file
// beside it, then a rename), so several sessions and several instances of the program may share
// it: a reader sees the old file or the new one. Changes from one PinFile are serialised; two
// processes changing the same file at the same instant may lose one of the two changes, which
// only means a first meeting is repeated.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kalondra::identity {

// The devices this end has viewed (and the marks of what they proved they can do).
inline constexpr std::string_view kKnownDevicesFile = "known_devices.txt";
// The viewers this end has let in.
inline constexpr std::string_view kKnownViewersFile = "known_viewers.txt";
// The servers reached without verifying their certificate: SHA-256 of the certificate.
inline constexpr std::string_view kKnownServersFile = "known_servers.txt";

// The file `name` in the folder of the identity file `identity_path`.
std::filesystem::path beside_identity(const std::filesystem::path& identity_path,
                                      std::string_view name);

struct PinEntry {
  std::string name;
  std::string value;
  std::vector<std::string> marks;

  bool has_mark(std::string_view mark) const;
  bool operator==(const PinEntry&) const = default;
};

// The entries of a file's text, in order; lines that are not entries are skipped.
std::vector<PinEntry> parse_pins(std::string_view text);

class PinFile {
 public:
  explicit PinFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The entry for `name`, absent when there is none (or no file yet). When a name appears on
  // several lines the first one counts. An unreadable file is an error: a store of trust must not
  // read as empty when it is merely unreadable.
  Result<std::optional<PinEntry>> find(std::string_view name) const;

  // Replaces the first line for `entry.name` (or appends one) and saves. Names, values and marks
  // must be non-empty and free of blanks and line breaks.
  Result<> remember(const PinEntry& entry);

 private:
  std::filesystem::path path_;
  std::mutex changing_;
};

}  // namespace kalondra::identity
