#pragma once
// Texts that clients store, kept oldest first within a count and a byte
// bound: adding one drops the oldest until both hold again, so no client can
// make the server hold more than the bounds, whatever it posts.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace tavrix::app {

class BoundedTexts {
 public:
  struct Entry {
    std::string key;   // empty for texts without one
    std::string text;
  };

  BoundedTexts(std::size_t max_count, std::size_t max_bytes) : max_count_(max_count), max_bytes_(max_bytes) {}

  // Whether an entry of `bytes` (key and text) can be kept at all.
  bool fits(std::size_t bytes) const { return bytes <= max_bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }

  // Appends `text` at the newest end; the caller has checked that it fits.
  void append(std::string text) { add(Entry{{}, std::move(text)}); }

  // Sets the text of `key`: an earlier entry of that key goes, and this one
  // counts as the newest.
  void put(std::string key, std::string text) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        bytes_ -= it->key.size() + it->text.size();
        entries_.erase(it);
        break;
      }
    }
    add(Entry{std::move(key), std::move(text)});
  }

  const std::deque<Entry>& entries() const { return entries_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void add(Entry entry) {
    bytes_ += entry.key.size() + entry.text.size();
    entries_.push_back(std::move(entry));
    while (entries_.size() > max_count_ || (bytes_ > max_bytes_ && entries_.size() > 1)) {
      bytes_ -= entries_.front().key.size() + entries_.front().text.size();
      entries_.pop_front();
    }
  }

  std::size_t max_count_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace tavrix::app
