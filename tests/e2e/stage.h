#pragma once
// The programs an end-to-end test runs against: kalondra-server on a free loopback port and a
// sharing program registered with it, in a scratch folder of their own. Both are stopped, and the
// folder removed, when the stage goes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kalondra::testing {

// Checks `holds` every `step` until it is true or `limit` has passed; its last answer.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Runs xdotool on the X server `display` with `args`; its first output line, empty when none.
std::string xdotool(const std::string& display, std::vector<std::string> args);

class Stage {
 public:
  explicit Stage(const std::string& name);
  ~Stage();

  // Starts the server with `extra` options; false when it does not announce its address.
  bool start_server(const std::vector<std::string>& extra = {});
  // Starts `kalondra --no-window --insecure --server <address> --identity <folder>/host.json`
  // followed by `args`; false when it does not show its ID.
  bool start_host(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

  // The running programs, for tests that stop them themselves (each only once started).
  ChildProcess& server() { return *server_; }
  ChildProcess& host() { return *host_; }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& address() const { return address_; }
  const std::string& host_id() const { return host_id_; }

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> server_, host_;
  std::string address_, host_id_;
};

}  // namespace kalondra::testing
