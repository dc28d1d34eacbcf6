// Command trees: subcommand dispatch, help and usage texts, where parse
// errors and help are written, and what the action receives.
#include "flags/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelvar::flags {
namespace {

// A root "tool" with one runnable subcommand "run" that records its calls.
class CommandTest : public ::testing::Test {
 protected:
  // The root gets no action and so only groups subcommands. The long text of "run" has blanks at
  // both ends and a final newline, which the expected help shows trimmed.
  CommandTest() : root_("tool", "", "") {
    auto run = std::make_unique<Command>(
        "run", "runs it", "  Runs it with the given flags.\nSecond line.  \n",
        [this](const std::vector<std::string>& args) {
          ++calls_;
          args_ = args;
        });
    // The flags write straight into the fixture's members, and registration sets the defaults
    // there.
    run->Flags().Switch(&verbose_, "verbose", 'v', false, "Talk more");
    run->Flags().Int64(&size_, "size", 's', 16, "Size");
    // Ownership moves into the root, so the subcommand is reached from here on through the
    // returned reference.
    run_ = &root_.AddCommand(std::move(run));
  }

  // Empties both streams so that a test sees the output of one call only. calls_ is left alone and
  // counts over all calls of a test.
  Status Execute(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return root_.Execute(args, out_, err_);
  }

  // Shared by the help and the error tests. Flags are sorted by name, with the built-in help among
  // them, and the descriptions line up behind the longest entry.
  static constexpr const char* kRunUsage =
      "Usage:\n"
      "  tool run [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help       help for run\n"
      "  -s, --size int   Size (default 16)\n"
      "  -v, --verbose    Talk more\n";

  Command root_;
  Command* run_ = nullptr;
  bool verbose_ = false;
  int64_t size_ = 0;
  int calls_ = 0;
  std::vector<std::string> args_;
  std::ostringstream out_, err_;
};

TEST_F(CommandTest, RunsTheActionWithPositionalWords) {
  ASSERT_TRUE(Execute({"run", "a", "-v", "--size=3", "b"}).ok());
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(args_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(size_, 3);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(run_->CommandPath(), "tool run");
}

// Help has to work in a cluster too: "-vh" sets verbose and still prints help, and the positional
// word is ignored.
TEST_F(CommandTest, HelpGoesToOutAndSkipsTheAction) {
  const std::string help = "Runs it with the given flags.\nSecond line.\n\n" + std::string(kRunUsage);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"run", "-h"}, {"run", "--help"}, {"run", "-vh", "x"},
        {"run", "--help=true"}}) {
    ASSERT_TRUE(Execute(args).ok());
    EXPECT_EQ(out_.str(), help) << ::testing::PrintToString(args);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(calls_, 0);
  // Help switched off again runs the action.
  ASSERT_TRUE(Execute({"run", "--help=false"}).ok());
  // The count was 0 after four help calls, so this one run comes from --help=false.
  EXPECT_EQ(calls_, 1);
}

// In the second case -h is read before the bad flag and the error still wins, so help may only be
// printed once the whole line has parsed.
TEST_F(CommandTest, ParseErrorGoesToErrWithUsageAndWinsOverHelp) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"run", "--bogus"}, {"run", "-h", "--bogus"}}) {
    Status status = Execute(args);
    EXPECT_EQ(status.message(), "unknown flag: --bogus");
    // The error text ends with one newline more than the help text does.
    EXPECT_EQ(err_.str(), "Error: unknown flag: --bogus\n" + std::string(kRunUsage) + "\n");
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(calls_, 0);
}

// The root has no action, so a word that names no subcommand is an error and not a positional
// argument.
TEST_F(CommandTest, GroupingCommandListsItsSubcommands) {
  ASSERT_FALSE(Execute({"walk"}).ok());
  EXPECT_EQ(err_.str(),
            "Error: unknown command \"walk\" for \"tool\"\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  run  runs it\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n");
  // Without a subcommand a grouping command prints its help.
  ASSERT_TRUE(Execute({}).ok());
  // Only the list of subcommands is looked for, which leaves the rest of the root's help open.
  EXPECT_NE(out_.str().find("Available Commands:\n  run  runs it\n"), std::string::npos);
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace zelvar::flags
