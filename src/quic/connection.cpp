// The public handles of a connection and of its streams, over the connection core.

#include "quic/core.h"

namespace kalondra::quic {

namespace {

class ConnectionHandle;

class StreamHandle final : public ByteStream {
 public:
  StreamHandle(std::shared_ptr<ConnectionHandle> connection, std::shared_ptr<Core> core,
               StreamPtr state)
      : connection_(std::move(connection)), core_(std::move(core)), state_(std::move(state)) {}
  ~StreamHandle() override { core_->release_stream(state_); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    return core_->read_some(state_, buffer);
  }
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    return core_->write_all(state_, data);
  }
  Task<Result<SendProgress>> wait_unacknowledged(std::uint64_t at_most) override {
    return core_->wait_unacknowledged(state_, at_most);
  }
  Task<Result<>> finish() override { return core_->finish(state_); }
  void reset(std::uint64_t code) override { core_->reset_stream(state_, code); }

 private:
  std::shared_ptr<ConnectionHandle> connection_;  // the connection lives as long as its streams
  std::shared_ptr<Core> core_;
  StreamPtr state_;
};

class ConnectionHandle final : public Connection,
                               public std::enable_shared_from_this<ConnectionHandle> {
 public:
  explicit ConnectionHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ConnectionHandle() override { core_->abandon(); }

  Task<Result<ByteStreamPtr>> open_stream() override {
    auto self = shared_from_this();
    auto s = co_await core_->open_stream();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<StreamHandle>(self, core_, std::move(*s));
  }
  Task<Result<ByteStreamPtr>> accept_stream() override {
    auto self = shared_from_this();
    auto s = co_await core_->accept_stream();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_shared<StreamHandle>(self, core_, std::move(*s));
  }
  std::string remote_address() const override { return core_->remote_text(); }
  boost::asio::ip::udp::endpoint remote_endpoint() const override { return core_->remote(); }
  std::string peer_identity() const override { return core_->peer_identity(); }
  Task<void> close() override { return core_->close(); }
  void close_now() override { core_->close_now(); }
  bool is_closed() const override { return core_->is_closed(); }
  void watch_silence(std::function<void(bool)> observer) override {
    core_->watch_silence(std::move(observer));
  }
  std::chrono::nanoseconds round_trip() const override { return core_->round_trip(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Connection> make_connection(std::shared_ptr<Core> core) {
  return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace kalondra::quic
