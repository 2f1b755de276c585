#include "app/stored_documents.hpp"

#include "app/http/entity_tags.hpp"
#include "assets/assets.hpp"

#include <initializer_list>

namespace tavrix::app {

namespace {

// The bytes, their tag, and the headers: `first` in order, then ETag, then `last`.
void fill(StoredAnswer& answer, std::string_view bytes, std::initializer_list<Header> first,
          std::initializer_list<Header> last) {
  answer.bytes = bytes;
  answer.etag = strong_etag(bytes);
  std::size_t n = 0;
  for (const Header& header : first) answer.header_slots[n++] = header;
  answer.header_slots[n++] = {"ETag", answer.etag};
  for (const Header& header : last) answer.header_slots[n++] = header;
  answer.header_count = n;
}

constexpr Header kPageType{"Content-Type", "text/html; charset=utf-8"};
constexpr Header kNoCache{"Cache-Control", "no-cache"};
constexpr Header kAnyFrame{"Content-Security-Policy", "frame-ancestors *"};
// On the page's every answer, identity too: a cache must not hand the gzip
// bytes to a client that did not ask for them, nor the reverse.
constexpr Header kVary{"Vary", "Accept-Encoding"};

}  // namespace

StoredDocuments::StoredDocuments() {
  fill(page_, assets::index_html(), {kPageType, kNoCache, kAnyFrame}, {kVary});
  fill(page_gzip_, assets::index_html_gz(), {kPageType, kNoCache, kAnyFrame}, {{"Content-Encoding", "gzip"}, kVary});
  fill(icon_, assets::favicon_svg(), {{"Content-Type", "image/svg+xml"}, kAnyFrame}, {});
  files_.reserve(3);
  for (auto [answer, name] : {std::pair{&page_, "tavrix-usb page"}, std::pair{&page_gzip_, "tavrix-usb page.gz"},
                              std::pair{&icon_, "tavrix-usb icon"}}) {
    auto file = SealedFile::make(name, answer->bytes);
    if (!file) continue;  // sent from memory instead: slower, the same bytes
    answer->file = file->region();
    files_.push_back(std::move(*file));
  }
}

}  // namespace tavrix::app
