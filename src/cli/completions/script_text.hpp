#pragma once
// Text helpers that more than one completion generator uses. Every text from
// the command tree reaches a script only through a quoting function.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli::completions {

// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// POSIX single quotes, for bash and zsh.
std::string sh_quote(std::string_view text);

// A word that a shell will split and expand again (zsh's "(a b)" actions,
// fish's -a lists): every ASCII character other than letters, digits and
// "-_./+@%," gets a backslash.
std::string backslash_word(std::string_view text);

// The items, each mapped, between separators.
std::string join_mapped(const std::vector<std::string>& items, std::string_view separator,
                        const std::function<std::string(const std::string&)>& map);

// A shell identifier made from the program name: "tavrix-usb" -> "tavrix_usb".
std::string identifier(std::string_view program);

}  // namespace tavrix::cli::completions
