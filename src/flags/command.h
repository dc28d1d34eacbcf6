// Command: a node of a command tree with its flags, usage and help texts.
// Execute() picks the subcommand named by the first word, parses the flags
// of the command it reaches, and either prints its help (for -h/--help) or
// runs its action with the positional arguments.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "flags/flag_set.h"

namespace zelvar::flags {

class Command {
 public:
  using Action = std::function<void(const std::vector<std::string>& args)>;

  // `use` is the name, optionally followed by an argument synopsis; the
  // first word is the name. A command without an action only groups
  // subcommands.
  Command(std::string use, std::string short_text, std::string long_text,
          Action action = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  const std::string& Short() const { return short_; }
  FlagSet& Flags() { return flags_; }

  // Adds a subcommand and returns it; the tree owns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Find(std::string_view name) const;

  // The names from the root down to this command, separated by spaces.
  std::string CommandPath() const;

  // "Usage:", the synopsis lines, then the subcommands and the flags, each
  // line ending in a newline.
  std::string UsageString();
  // The long text (or the short one) trimmed, an empty line, the usage text.
  std::string HelpString();

  // Runs the tree over `args` (the words after the program name). A parse
  // error is written to `err` as "Error: <message>", then the usage text of
  // the command that failed and an empty line, and returned. Help goes to
  // `out`. Returns ok after help or after the action returns.
  Status Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  // Adds the help switch (-h/--help, "help for <name>") unless defined.
  void EnsureHelpFlag();

  std::string use_;
  std::string short_;
  std::string long_;
  Action action_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  bool help_ = false;
};

}  // namespace zelvar::flags
