#pragma once
// A first-in-first-out log with a fixed bound: pushing onto a full log drops
// the oldest entry. Storage is allocated once; push and drop are constant time.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrix::platform {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}

  std::size_t size() const { return size_; }
  // How many entries were ever pushed: tells a log that changed from one that did not.
  std::uint64_t pushed() const { return pushed_; }
  std::size_t capacity() const { return slots_.size(); }

  // Appends at the newest end, first dropping the oldest entry when full.
  void push(T value) {
    if (slots_.empty()) {
      return;
    }
    if (size_ == slots_.size()) {
      slots_[head_] = T{};  // release what the dropped entry held
      head_ = (head_ + 1) % slots_.size();
      --size_;
    }
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
    ++pushed_;
  }

  // The i-th entry counted from the oldest (0) to the newest (size() - 1).
  const T& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  // The entry that was pushed as number `n` (the first push is 1), while the
  // bound has not dropped it yet; nothing otherwise.
  T* pushed_as(std::uint64_t n) {
    if (n == 0 || n > pushed_ || pushed_ - n >= size_) return nullptr;
    return &slots_[(head_ + size_ - 1 - (pushed_ - n)) % slots_.size()];
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t pushed_ = 0;
};

}  // namespace tavrix::platform
