// Reading identity.json from arbitrary file contents: it must never crash, and an identity it
// accepts must save and load back with the same key and ID.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "identity/identity.h"

namespace {

// A folder of this process's own under the temporary folder, removed at exit.
class Scratch {
 public:
  Scratch()
      : folder_(std::filesystem::temp_directory_path() /
                ("kalondra-fuzz-identity-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(folder_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::filesystem::path file(const char* name) const { return folder_ / name; }

 private:
  std::filesystem::path folder_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalondra::identity;
  static const Scratch scratch;
  const auto path = scratch.file("identity.json");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = load_or_create(path);
  if (!loaded) return 0;
  // Saved elsewhere under a changed ID, then read back.
  const auto copy_path = scratch.file("copy.json");
  std::filesystem::remove(copy_path);
  loaded->set_path(copy_path);
  const std::string id = loaded->id().value_or("") + "x";
  if (!loaded->set_id(id)) std::abort();
  auto again = load_or_create(copy_path);
  if (!again || again->public_key() != loaded->public_key() || again->id() != loaded->id()) {
    std::abort();
  }
  return 0;
}
