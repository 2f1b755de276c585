// Writes the manual page tavrix-usb(1) to the file named by its one
// argument. Run by the build; not installed.

#include "cli/command_line.hpp"
#include "cli/completions/command_model.hpp"
#include "cli/manual_page.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} OUTPUT\n", argv[0]);
    return 2;
  }
  tavrix::cli::ParsedValues values;
  std::unique_ptr<CLI::App> tree = tavrix::cli::make_command_tree(values);
  const auto page = tavrix::cli::manual_page(tavrix::cli::completions::read_command_tree(*tree),
                                             tavrix::cli::kVersion);
  if (!page) {
    fmt::print(stderr, "{}\n", page.error());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *page;
  out.close();
  if (!out) {
    fmt::print(stderr, "write {}: failed\n", argv[1]);
    return 1;
  }
  return 0;
}
