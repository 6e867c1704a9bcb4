#pragma once
// A byte stream for fuzz targets: reads hand out fixed bytes in pieces of at most `piece`
// bytes, then the end of the stream; writes are kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"

namespace kalondra::fuzz {

class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::string_view bytes, std::size_t piece)
      : all_(bytes), bytes_(bytes), piece_(piece) {}
  // The bytes handed out so far.
  std::string_view delivered() const { return all_.substr(0, all_.size() - bytes_.size()); }
  const std::vector<std::uint8_t>& written() const { return written_; }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size()});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.remove_prefix(n);
    co_return n;
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return Result<>{};
  }
  Task<Result<>> finish() override { co_return Result<>{}; }
  void reset(std::uint64_t) override {}

 private:
  std::string_view all_;
  std::string_view bytes_;
  std::size_t piece_;
  std::vector<std::uint8_t> written_;
};

}  // namespace kalondra::fuzz
