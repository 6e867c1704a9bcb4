#include "stage.h"

#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace kalondra::testing {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last check: a condition that came true during the final sleep still counts, and a zero
  // limit still gets one try.
  return holds();
}

std::string xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = ChildProcess::start(args, {{"DISPLAY", display}});
  if (!run) return "";
  auto line = run->read_line(30s);
  run->wait(30s);
  return line.value_or("");
}

Stage::Stage(const std::string& name)
    : dir_(std::filesystem::path(::testing::TempDir()) /
           ("kalondra-" + name + "-" + std::to_string(::getpid()))) {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

Stage::~Stage() {
  if (host_) host_->stop(SIGTERM);
  if (server_) server_->stop(SIGTERM);
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Stage::start_server(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {
      KALONDRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0",
      "--self-signed",         "--db",     (dir_ / "registry.db").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto started = ChildProcess::start(argv, {}, (dir_ / "server.err").string());
  if (!started) return false;
  server_.emplace(std::move(*started));
  const std::string prefix = "escuchando en ";
  auto listening = server_->read_until(prefix, 60s);
  if (!listening) return false;
  address_ = listening->substr(prefix.size());
  return true;
}

bool Stage::start_host(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {KALONDRA_PROGRAM,
                                   "--no-window",
                                   "--insecure",
                                   "--server",
                                   address_,
                                   "--identity",
                                   (dir_ / "host.json").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = ChildProcess::start(argv, env, (dir_ / "host.err").string());
  if (!started) return false;
  host_.emplace(std::move(*started));
  auto id_line = host_->read_until("  ID:", 60s);
  if (!id_line) return false;
  host_id_ = id_line->substr(id_line->find_last_of(' ') + 1);
  return true;
}

}  // namespace kalondra::testing
