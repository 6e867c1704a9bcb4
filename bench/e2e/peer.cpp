// The program with stamping around it, for the end-to-end benchmark:
//
//   kalondra-bench-peer --stamps FILE [kalondra options]
//
// As a sharing device it shows the stamped moving scene instead of a screen and logs each
// image's capture instant; as a viewer it logs the instant each picture is decoded with the
// stamp read from it. Everything else is the program itself: driver, sessions, wire format.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/modes.h"
#include "platform/platform.h"
#include "stamp.h"

int main(int argc, char** argv) {
  using namespace kalondra;
  platform::prepare_process();
  auto args = platform::program_arguments(argc, argv);
  // The arguments come without the program's name.
  if (args.size() < 2 || args[0] != "--stamps") {
    std::fprintf(stderr, "uso: kalondra-bench-peer --stamps FICHERO [opciones de kalondra]\n");
    return 2;
  }
  std::FILE* log = std::fopen(args[1].c_str(), "w");
  if (log == nullptr) {
    std::perror(args[1].c_str());
    return 1;
  }
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  main::DriverHooks hooks;
  hooks.open_source =
      [log](const capture::SourceOptions&) -> Result<std::unique_ptr<capture::FrameSource>> {
    return std::make_unique<bench::StampedSource>(1920, 1080, log);
  };
  hooks.console_viewer_links = [log](const boost::asio::any_io_executor&) {
    session::ViewerWindow links;
    links.put_frame = [log](session::Picture picture) {
      const auto now = bench::monotonic_ns();
      const auto stamp = bench::read_stamp(picture);
      std::fprintf(log, "%lld %lld\n", stamp ? static_cast<long long>(*stamp) : -1LL,
                   static_cast<long long>(now));
      std::fflush(log);
    };
    links.wake_new_frame = [] { return true; };
    return std::optional(std::move(links));
  };
  const int status = main::entry(
      rest, main::Console::standard(),
      [&hooks](const main::RunConfig& config) { return main::start_network_mode(config, hooks); });
  std::fclose(log);
  return status;
}
