#pragma once
// What the window and the network driver share in window mode. The entry creates these before
// either side exists; the window keeps its references, the driver gets the others in UiLink.
// Each object with a mutex holds it only for a short copy or update, never together with another,
// and never across a wait; a writer of the UI state releases it before waking the window.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/unbounded_channel.h"
#include "input/input_event.h"
#include "media/image_control.h"
#include "ui/shared.h"

namespace kalondra::window {

// Wake-ups of the window's event loop from other threads. ClipboardText: the clipboard slot
// holds a text from the host for the window's clipboard.
enum class UiEvent { NewFrame, StateChanged, ClipboardText };

// Wakes the window's event loop from any thread; false when the loop is gone.
using EventProxy = std::function<bool(UiEvent)>;

// Commands from the window to the driver.
struct Connect {
  std::string id;
  std::string password;
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
// Ends at once every session in which this machine shares its screen.
struct StopSharing {
  bool operator==(const StopSharing&) const = default;
};
using UiCommand = std::variant<Connect, Disconnect, StopSharing>;
using CommandSender = ChannelSender<UiCommand>;
using CommandReceiver = ChannelReceiver<UiCommand>;

// The sending end of the current viewer session's input channel, or nothing.
class InputSlot {
 public:
  // Queues the event without waiting; false (the event dropped) when the slot is empty or the
  // session no longer reads.
  bool send(const input::InputEvent& event) {
    std::lock_guard lock(mutex_);
    return sender_ && sender_->send(event);
  }
  // Replaces (and so releases) any earlier sender.
  void put(ChannelSender<input::InputEvent> sender) {
    std::optional<ChannelSender<input::InputEvent>> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::move(sender));
  }
  void clear() {
    std::optional<ChannelSender<input::InputEvent>> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<ChannelSender<input::InputEvent>> sender_;
};

// The clipboard between the window and the current viewer session, both ways: the sending end
// of the session's channel for the texts the window's clipboard takes, and the host's newest
// text until the window takes it.
class ClipboardSlot {
 public:
  // Queues the text without waiting; false when no session takes texts.
  bool send(std::string text) {
    std::lock_guard lock(mutex_);
    return sender_ && sender_->send(std::move(text));
  }
  // A new session: the window then offers it the text its clipboard holds (take_fresh).
  void put(ChannelSender<std::string> sender) {
    std::optional<ChannelSender<std::string>> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::move(sender));
    fresh_ = true;
  }
  // The session ended: neither way holds anything more.
  void clear() {
    std::optional<ChannelSender<std::string>> old;
    std::optional<std::string> text;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::nullopt);
    text = std::exchange(incoming_, std::nullopt);
    fresh_ = false;
  }
  // From the session: replaces a text the window has not taken yet.
  void offer(std::string text) {
    std::lock_guard lock(mutex_);
    incoming_ = std::move(text);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(incoming_, std::nullopt);
  }
  // True once after put().
  bool take_fresh() {
    std::lock_guard lock(mutex_);
    return std::exchange(fresh_, false);
  }

 private:
  std::mutex mutex_;
  std::optional<ChannelSender<std::string>> sender_;
  std::optional<std::string> incoming_;
  bool fresh_ = false;
};

// The sending end of the current viewer session's image choices (the image control), or nothing.
class ImageChoiceSlot {
 public:
  // Queues the choice without waiting; false (dropped) when the slot is empty or the session no
  // longer reads.
  bool send(const media::ImageRequest& choice) {
    std::lock_guard lock(mutex_);
    return sender_ && sender_->send(choice);
  }
  void put(ChannelSender<media::ImageRequest> sender) {
    std::optional<ChannelSender<media::ImageRequest>> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::move(sender));
  }
  void clear() {
    std::optional<ChannelSender<media::ImageRequest>> old;
    std::lock_guard lock(mutex_);
    old = std::exchange(sender_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<ChannelSender<media::ImageRequest>> sender_;
};

// The objects both sides hold.
struct Shared {
  std::shared_ptr<ui::UiState> state = std::make_shared<ui::UiState>();
  std::shared_ptr<ui::FrameSlot> frames = std::make_shared<ui::FrameSlot>();
  std::shared_ptr<InputSlot> input = std::make_shared<InputSlot>();
  std::shared_ptr<ClipboardSlot> clipboard = std::make_shared<ClipboardSlot>();
  std::shared_ptr<ImageChoiceSlot> image_choices = std::make_shared<ImageChoiceSlot>();
};

// The driver's half.
struct UiLink {
  EventProxy proxy;
  Shared shared;
  std::optional<CommandReceiver> commands;  // taken by the driver at its start
};

}  // namespace kalondra::window
