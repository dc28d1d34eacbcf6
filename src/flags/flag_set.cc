/*
 * Registers flags and turns a list of words into stored values and positional arguments. The typed
 * adders wrap the caller's variable in a Value object and go through Add, the one place where the
 * set grows. Parse walks the words with a single index and passes its address to ParseLong or
 * ParseShorthands, so either can consume the following word as a value. Both store through
 * SetValue, which turns a refused value into the message for the user. FlagUsages reads the same
 * set to lay out the help text.
 */
#include "flags/flag_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "flags/quote.h"

namespace zelvar::flags {

Flag& FlagSet::Add(std::string name, char shorthand, std::string help,
                   std::unique_ptr<Value> value) {
  // A shorthand of 0 skips the duplicate check, so many flags can go without one. Bytes from 0x80
  // up are refused because ParseShorthands matches one byte at a time.
  if (name.empty() || Find(name) != nullptr ||
      (shorthand != 0 && FindShorthand(shorthand) != nullptr) ||
      static_cast<unsigned char>(shorthand) >= 0x80) {
    std::fprintf(stderr, "flag %s defined twice or badly\n", name.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->help = std::move(help);
  // Must precede the move of `value` below. Taken at registration, the note still shows the
  // default after parsing has changed the target.
  flag->default_note = value->DefaultNote();
  flag->value = std::move(value);
  flags_.push_back(std::move(flag));
  // The reference survives later additions: growing the vector moves the pointers, not the flags.
  return *flags_.back();
}

void FlagSet::Switch(bool* target, std::string name, char shorthand, bool initial,
                     std::string help) {
  Add(std::move(name), shorthand, std::move(help), std::make_unique<SwitchValue>(target, initial));
}

void FlagSet::Int64(int64_t* target, std::string name, char shorthand, int64_t initial,
                    std::string help) {
  Add(std::move(name), shorthand, std::move(help), std::make_unique<Int64Value>(target, initial));
}

void FlagSet::Int64InRange(int64_t* target, std::string name, char shorthand, int64_t initial,
                           int64_t min, int64_t max, std::string help) {
  Add(std::move(name), shorthand, std::move(help),
      std::make_unique<Int64Value>(target, initial, min, max));
}

void FlagSet::String(std::string* target, std::string name, char shorthand, std::string initial,
                     std::string help) {
  Add(std::move(name), shorthand, std::move(help),
      std::make_unique<StringValue>(target, std::move(initial)));
}

Flag* FlagSet::Find(std::string_view name) const {
  for (auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::FindShorthand(char shorthand) const {
  // Without this, 0 would match the first flag that has no shorthand.
  if (shorthand == 0) return nullptr;
  for (auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const { return Find(name); }

const Flag* FlagSet::LookupShorthand(char shorthand) const { return FindShorthand(shorthand); }

// `as_written` is the dashed form for the message. `changed` is set only after the value was
// accepted.
Status FlagSet::SetValue(Flag& flag, std::string_view value, std::string_view as_written) {
  Status status = flag.value->Set(value);
  if (!status.ok()) {
    return Status::Error("invalid argument " + Quote(value) + " for " + std::string(as_written) +
                         ": " + status.message());
  }
  flag.changed = true;
  return Status::Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments are reset; values and `changed` marks from an earlier Parse
  // remain.
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);  // includes "" and a lone "-"
      continue;
    }
    if (arg == "--") {
      // `i` is already past the "--", so that word itself is dropped.
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    Status status = arg[1] == '-' ? ParseLong(arg, args, &i) : ParseShorthands(arg, args, &i);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

Status FlagSet::ParseLong(const std::string& arg, const std::vector<std::string>& args,
                          size_t* next) {
  std::string_view rest = std::string_view(arg).substr(2);
  // `rest` has at least one byte, since Parse handles a bare "--" itself.
  if (rest[0] == '-' || rest[0] == '=') return Status::Error("bad flag syntax: " + arg);
  size_t eq = rest.find('=');
  std::string_view name = rest.substr(0, eq);
  Flag* flag = Find(name);
  if (flag == nullptr) return Status::Error("unknown flag: --" + std::string(name));
  std::string as_written = "--" + std::string(name);
  // The first equals sign splits the word: "--a=b=c" gives `a` the value "b=c", and "--a=" gives
  // it an empty one.
  if (eq != std::string_view::npos) return SetValue(*flag, rest.substr(eq + 1), as_written);
  if (flag->value->IsSwitch()) return SetValue(*flag, "true", as_written);
  if (*next >= args.size()) return Status::Error("flag needs an argument: " + arg);
  // The next word is taken whatever it looks like, even "--" or another flag.
  return SetValue(*flag, args[(*next)++], as_written);
}

Status FlagSet::ParseShorthands(const std::string& arg, const std::vector<std::string>& args,
                                size_t* next) {
  std::string_view group = std::string_view(arg).substr(1);
  while (!group.empty()) {
    char c = group[0];
    Flag* flag = static_cast<unsigned char>(c) < 0x80 ? FindShorthand(c) : nullptr;
    if (flag == nullptr) {
      return Status::Error("unknown shorthand flag: " +
                           QuoteChar(group.substr(0, CharLength(group))) + " in -" +
                           std::string(group));
    }
    std::string as_written = std::string("-") + c;
    std::string_view rest = group.substr(1);
    // Tested before the switch case, so a switch can be given an explicit value too.
    if (!rest.empty() && rest[0] == '=') {
      // -x=value: the value is everything after the equals sign.
      return SetValue(*flag, rest.substr(1), as_written);
    }
    if (flag->value->IsSwitch()) {
      Status status = SetValue(*flag, "true", as_written);
      if (!status.ok()) return status;
      // With `d` a switch and `n` an integer flag, "-dn5" turns `d` on, leaves "n5" as the group,
      // then gives `n` the value "5".
      group = rest;
      continue;
    }
    if (!rest.empty()) return SetValue(*flag, rest, as_written);  // -xvalue
    if (*next >= args.size()) {
      return Status::Error("flag needs an argument: " + QuoteChar(group.substr(0, 1)) + " in -" +
                           std::string(group));
    }
    return SetValue(*flag, args[(*next)++], as_written);
  }
  // Reached when every letter in the group was a switch.
  return Status::Ok();
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  // Sorts pointers only, so the set keeps its registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* flag : sorted) {
    // Both prefixes are eight characters long, which lines up the long names.
    std::string head = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                            : std::string("      --");
    head += flag->name;
    std::string_view type = flag->value->Type();
    if (!type.empty()) {
      head += ' ';
      head += type;
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  constexpr size_t kGap = 3;
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    out += heads[i];
    // With a widest head of 20, a head of 14 gets 6 + 3 = 9 spaces.
    out.append(width - heads[i].size() + kGap, ' ');
    out += sorted[i]->help;
    if (!sorted[i]->default_note.empty()) out += " (default " + sorted[i]->default_note + ")";
    out += '\n';
  }
  return out;
}

}  // namespace zelvar::flags
