#include "ini/placeholder.h"

#include <algorithm>

namespace zelvar::ini {

namespace {

enum class Round { kUnchanged, kChanged, kStopped };

// One pass over `in`: every known placeholder is replaced by its key's raw
// value; the replacement text itself is not looked at until the next pass.
Round ExpandOnce(std::string_view in, const PlaceholderLookup& lookup, std::string* out) {
  out->clear();
  Round result = Round::kUnchanged;
  size_t pos = 0;
  size_t close = 0;  // the first ')' at or after the current "%(" + 2
  while (pos < in.size()) {
    size_t open = in.find("%(", pos);
    if (open == std::string_view::npos) break;
    // Openings only move forward, so one search for ')' serves all those
    // before it; this keeps a pass linear.
    if (close < open + 2) close = in.find(')', open + 2);
    if (close == std::string_view::npos) break;
    size_t end = close + 2;  // past ")s"
    const std::string* replacement = nullptr;
    if (close > open + 2 && end <= in.size() && in[close + 1] == 's') {
      replacement = lookup(in.substr(open + 2, close - open - 2));
    }
    if (replacement == nullptr) {
      // Not a placeholder, or an unknown key: keep the "%" and look again
      // from the next character, so that "%(a%(b)s" still expands "%(b)s".
      out->append(in.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    size_t grown = out->size() + (open - pos) + replacement->size() + (in.size() - end);
    if (replacement->size() > end - open && grown > kMaxExpandedSize) {
      out->append(in.substr(pos));
      return Round::kStopped;
    }
    out->append(in.substr(pos, open - pos));
    out->append(*replacement);
    pos = end;
    result = Round::kChanged;
  }
  out->append(in.substr(pos));
  return result;
}

}  // namespace

std::string ExpandPlaceholders(std::string_view value, const PlaceholderLookup& lookup) {
  std::string current(value);
  if (current.find("%(") == std::string::npos) return current;
  std::string next;
  // Rounds over a value that is already longer than the size limit are
  // counted by their length too, so a long file cannot make one lookup
  // scan more than all rounds over a value of the limit's size would.
  size_t budget = kMaxExpansionRounds * kMaxExpandedSize;
  for (int round = 0; round < kMaxExpansionRounds; ++round) {
    size_t cost = std::max(current.size(), kMaxExpandedSize);
    if (cost > budget) break;
    budget -= cost;
    Round r = ExpandOnce(current, lookup, &next);
    if (r == Round::kUnchanged) break;
    current.swap(next);
    if (r == Round::kStopped) break;
  }
  return current;
}

}  // namespace zelvar::ini
