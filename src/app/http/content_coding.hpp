#pragma once
// Which coding of a stored document a client takes, read from its
// Accept-Encoding field.

#include <string_view>

namespace tavrix::app {

// True when `accept_encoding` (every Accept-Encoding line of a request,
// joined with ", "; empty when there is none) takes gzip, by name or through
// "*", with a weight above 0 and no lower than the identity coding's where
// the list names that.
// Anything it cannot read counts as not naming gzip, so the answer falls
// back to the identity coding, which every client takes.
bool takes_gzip(std::string_view accept_encoding);

}  // namespace tavrix::app
