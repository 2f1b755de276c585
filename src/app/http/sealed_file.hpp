#pragma once
// Bytes kept in a sealed memory file, made once: a plain connection hands
// such a file to the kernel to send (sendfile) instead of copying the bytes
// through the program, and the seals promise that they never change.

#include "app/http/http_io.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavrix::app {

class SealedFile {
 public:
  // A memory file named `name` that holds `bytes`, sealed against any write,
  // growth or shrinking and against new seals; closed on exec. Fails with
  // "memfd {name}: {reason}".
  static std::expected<SealedFile, std::string> make(const std::string& name, std::string_view bytes);

  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile();

  // All of its bytes, as a body to send; valid while this file lives.
  FileRegion region() const { return {.fd = fd_, .offset = 0, .length = size_}; }

 private:
  SealedFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace tavrix::app
