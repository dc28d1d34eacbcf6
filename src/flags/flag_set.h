// FlagSet: the flags of one command and the parser for its arguments.
//
// Long flags are written --name, --name=value or --name value; shorthands
// -x, -xvalue, -x=value or -x value, and switches may be grouped (-dq).
// A switch given alone means on and never takes the next word as its value.
// The word "--" ends flag parsing; every word that is not a flag, and every
// word after "--", is kept as a positional argument. A flag given twice
// keeps its last value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "flags/value.h"

namespace zelvar::flags {

struct Flag {
  std::string name;          // long name, without the dashes
  char shorthand = 0;        // one ASCII character, or 0 for none
  std::string help;          // the help text
  std::string default_note;  // shown as " (default <note>)" when not empty
  std::unique_ptr<Value> value;
  bool changed = false;  // set by parsing
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Adds a flag. The value's current content is its default. Names and
  // shorthands must be unique within the set (a programming error aborts).
  Flag& Add(std::string name, char shorthand, std::string help, std::unique_ptr<Value> value);

  void Switch(bool* target, std::string name, char shorthand, bool initial, std::string help);
  void Int64(int64_t* target, std::string name, char shorthand, int64_t initial,
             std::string help);
  // An integer flag that accepts only values in [min, max].
  void Int64InRange(int64_t* target, std::string name, char shorthand, int64_t initial,
                    int64_t min, int64_t max, std::string help);
  void String(std::string* target, std::string name, char shorthand, std::string initial,
              std::string help);

  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char shorthand) const;
  bool HasFlags() const { return !flags_.empty(); }

  // Parses `args` (the words after the command's name). Stops at the first
  // error and returns it with the message to show to the user; flags parsed
  // before it keep their values.
  Status Parse(const std::vector<std::string>& args);

  // The positional arguments of the last Parse, in order.
  const std::vector<std::string>& Args() const { return args_; }

  // One line per flag, sorted by long name, each ending in a newline:
  //   "  -x, --name type   help text (default ...)"
  // The help texts start in one column: three spaces after the widest
  // "-x, --name type".
  std::string FlagUsages() const;

 private:
  // The flags are owned through pointers, so lookups can hand out mutable
  // flags from a const set.
  Flag* Find(std::string_view name) const;
  Flag* FindShorthand(char shorthand) const;
  // Parses one word that starts with "--" (not "--" itself).
  Status ParseLong(const std::string& arg, const std::vector<std::string>& args, size_t* next);
  // Parses one word that starts with "-" followed by at least one byte.
  Status ParseShorthands(const std::string& arg, const std::vector<std::string>& args,
                         size_t* next);
  Status SetValue(Flag& flag, std::string_view value, std::string_view as_written);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

}  // namespace zelvar::flags
