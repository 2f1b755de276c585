#pragma once
// The page (as stored, and compressed with gzip) and its icon as the server
// answers them: their bytes, entity tags and headers, made once at start and
// shared by every answer, which only points at them.

#include "app/http/http_io.hpp"
#include "app/http/sealed_file.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::app {

// One stored answer: its bytes, its tag and its headers in order.
struct StoredAnswer {
  std::string_view bytes;
  std::optional<FileRegion> file;  // the same bytes in a sealed file, when one could be made
  std::string etag;
  std::array<Header, 6> header_slots{};
  std::size_t header_count = 0;
  std::span<const Header> headers() const { return {header_slots.data(), header_count}; }
};

class StoredDocuments {
 public:
  // Tags every document and copies it into a sealed memory file, which plain
  // connections send from; cheap (a pass over some 100 KiB). Where no such
  // file can be made, answers come from memory, the same bytes.
  StoredDocuments();
  // Answers point into it: it stays where it was made.
  StoredDocuments(const StoredDocuments&) = delete;
  StoredDocuments& operator=(const StoredDocuments&) = delete;

  // The page as stored, or compressed with gzip; both say they vary with Accept-Encoding.
  const StoredAnswer& page(bool gzip) const { return gzip ? page_gzip_ : page_; }
  // The icon, served the one way.
  const StoredAnswer& icon() const { return icon_; }

 private:
  StoredAnswer page_;
  StoredAnswer page_gzip_;
  StoredAnswer icon_;
  std::vector<SealedFile> files_;
};

}  // namespace tavrix::app
