/*
 * Walks a tree of commands by the leading words, then lets the command it reaches parse what is
 * left. Each node owns its children and points back to its parent, which is how usage texts and
 * error messages get the full path. The help switch is added to a command's flags only when it is
 * first executed or its usage is printed, so flags registered before that take precedence.
 */
#include "flags/command.h"

#include <algorithm>

#include "flags/quote.h"

namespace zelvar::flags {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

Command::Command(std::string use, std::string short_text, std::string long_text, Action action)
    : use_(std::move(use)),
      short_(std::move(short_text)),
      long_(std::move(long_text)),
      action_(std::move(action)) {}

// Without a space, find gives npos and substr returns the whole of use_.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Find(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

void Command::EnsureHelpFlag() {
  if (flags_.Lookup("help") != nullptr) return;
  // A command that already uses -h for something else keeps it and gets --help alone; registering
  // 'h' twice would abort.
  char shorthand = flags_.LookupShorthand('h') == nullptr ? 'h' : 0;
  flags_.Switch(&help_, "help", shorthand, false, "help for " + Name());
}

std::string Command::UsageString() {
  EnsureHelpFlag();
  std::string parent_path = parent_ == nullptr ? "" : parent_->CommandPath() + " ";
  std::string out = "Usage:\n";
  if (action_) {
    out += "  " + parent_path + use_;
    if (flags_.HasFlags() && use_.find("[flags]") == std::string::npos) out += " [flags]";
    out += '\n';
  }
  if (!children_.empty()) {
    out += "  " + CommandPath() + " [command]\n\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& child : children_) width = std::max(width, child->Name().size());
    for (const auto& child : children_) {
      std::string name = child->Name();
      // Pads names to the longest plus two spaces: beside a name of 7 characters, "start" is
      // followed by 4.
      out += "  " + name + std::string(width - name.size() + 2, ' ') + child->Short() + '\n';
    }
  }
  if (flags_.HasFlags()) out += "\nFlags:\n" + flags_.FlagUsages();
  return out;
}

std::string Command::HelpString() {
  std::string_view text = TrimSpace(long_.empty() ? short_ : long_);
  std::string out;
  if (!text.empty()) out = std::string(text) + "\n\n";
  return out + UsageString();
}

Status Command::Execute(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  if (!args.empty()) {
    // Only the first word is matched, so a flag placed before a subcommand name stops the descent
    // and is parsed by this command.
    if (Command* child = Find(args[0])) {
      return child->Execute(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
  }
  EnsureHelpFlag();
  // Parsing writes help_ only when the switch is given, so a value left from an earlier run has to
  // be cleared.
  help_ = false;
  Status status;
  // A pure group has no use for a plain word, so one that names no child is an error; with an
  // action it becomes a positional argument.
  if (!action_ && !args.empty() && !args[0].empty() && args[0][0] != '-') {
    status = Status::Error("unknown command " + Quote(args[0]) + " for " + Quote(CommandPath()));
  } else {
    status = flags_.Parse(args);
  }
  if (!status.ok()) {
    err << "Error: " << status.message() << '\n' << UsageString() << '\n';
    err.flush();
    return status;
  }
  // Help wins over the action, even when other flags were set in the same call.
  if (help_ || !action_) {
    out << HelpString();
    out.flush();
    return Status::Ok();
  }
  action_(flags_.Args());
  return Status::Ok();
}

}  // namespace zelvar::flags
