#include "cli/command_line.hpp"
#include "cli/completions/command_model.hpp"
#include "cli/manual_page.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tavrix::cli {
namespace {

// The page's own prose names subcommands and options; once the tree loses
// one of them, the page is refused instead of describing what is gone.
TEST(ManualPage, RefusesProseAboutWhatTheTreeNoLongerHas) {
  struct Case {
    const char* what;
    std::function<void(CLI::App&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"an option gone",
       [](CLI::App& tree) {
         CLI::App* app = tree.get_subcommand("app");
         app->remove_option(app->get_option("--no-tab"));
       },
       "manual page: app names --no-tab, which tavrix-usb app does not have"},
      {"a subcommand gone", [](CLI::App& tree) { tree.remove_subcommand(tree.get_subcommand("health")); },
       "manual page: a note describes health, which is no subcommand"},
  };
  for (const Case& c : cases) {
    ParsedValues values;
    std::unique_ptr<CLI::App> tree = make_command_tree(values);
    ASSERT_TRUE(manual_page(completions::read_command_tree(*tree), kVersion)) << c.what;
    c.change(*tree);
    const auto page = manual_page(completions::read_command_tree(*tree), kVersion);
    ASSERT_FALSE(page) << c.what;
    EXPECT_EQ(page.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace tavrix::cli
