#include "session/console.h"

#include "platform/platform.h"

#include <sstream>
#include <string>

namespace kalondra::session {

namespace {

class SinkBuffer final : public std::stringbuf {
 public:
  explicit SinkBuffer(LineSink sink) : sink_(std::move(sink)) {}
  ~SinkBuffer() override { SinkBuffer::sync(); }

 protected:
  int sync() override {
    std::string text = str();
    if (!text.empty()) {
      sink_(text);
      str({});
    }
    return 0;
  }

 private:
  LineSink sink_;
};

class SinkStream final : public std::ostream {
 public:
  explicit SinkStream(LineSink sink) : std::ostream(nullptr), buffer_(std::move(sink)) {
    rdbuf(&buffer_);
  }
  ~SinkStream() override { flush(); }

 private:
  SinkBuffer buffer_;
};

}  // namespace

Console system_console() {
  return Console{
      [](std::string_view text) { platform::write_stdout(text); },
      [](std::string_view text) { platform::write_stderr(text); },
  };
}

std::unique_ptr<std::ostream> sink_stream(LineSink sink) {
  return std::make_unique<SinkStream>(std::move(sink));
}

std::string code_line(std::string_view code) {
  return "código de verificación: " + std::string(code) +
         " (el otro equipo debe mostrar el mismo)\n";
}

}  // namespace kalondra::session
