#pragma once
// Entity tags: what a stored answer is known by, and the If-None-Match test
// that lets a client keep the copy it has.

#include <string>
#include <string_view>

namespace tavrix::app {

// A strong entity tag for `bytes`: a 64-bit hash of them in hexadecimal, in
// quotes. Other bytes give another tag, for all practical purposes.
std::string strong_etag(std::string_view bytes);

// True when the If-None-Match field `field` (every line of a request joined
// with ", ") is "*" or lists `etag` by the weak comparison, under which a W/
// on either side makes no difference. A field that cannot be read lists
// nothing, so the client gets the whole answer.
bool none_match_lists(std::string_view field, std::string_view etag);

}  // namespace tavrix::app
