#pragma once
// A first-in first-out queue over a vector: unlike std::deque (whose libstdc++ form allocates
// a map and a 512-byte block as soon as it exists) it holds no memory while it has never been
// used, and gives back a large one's room once it runs empty. An idle connection has several
// such queues, all empty. Internal to src/quic.

#include <cstddef>
#include <utility>
#include <vector>

namespace kalondra::quic {

template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  std::size_t capacity() const { return items_.capacity(); }

  T& front() { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T value) { items_.push_back(std::move(value)); }

  void pop_front() {
    { T gone = std::move(items_[head_]); }  // what it held goes now
    ++head_;
    if (head_ == items_.size()) return clear();
    // Taken entries are dropped from the vector once they are the larger part.
    if (head_ >= kCompactAt && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  iterator erase(iterator it) {
    const auto at = it - items_.begin();
    items_.erase(it);
    if (empty()) {
      clear();
      return end();
    }
    return items_.begin() + at;
  }

  void clear() {
    head_ = 0;
    if (items_.capacity() > kKeptCapacity) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
  }

 private:
  static constexpr std::size_t kCompactAt = 32;
  static constexpr std::size_t kKeptCapacity = 4;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace kalondra::quic
