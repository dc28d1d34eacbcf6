// Counter lists of zelvar-peer. A list is a macro that calls X(name, piece)
// once per counter; a counters struct generates its members, its Add and
// its summary line from it, so a counter is declared in one place. `piece`
// is the counter's part of the summary line with '%' in place of its value;
// the pieces in list order make the whole line.
//
// The structs hold plain integers: one thread writes a struct, and others
// read it only after that thread has handed it over (joined, or a future).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvar::peer {

// True when `piece` holds exactly one '%'.
constexpr bool HasOneValue(std::string_view piece) {
  size_t marks = 0;
  for (char c : piece) marks += c == '%' ? 1 : 0;
  return marks == 1;
}

// Appends `piece` to `*line` with `value` in place of its '%'.
inline void AppendPiece(std::string* line, std::string_view piece, uint64_t value) {
  const size_t at = piece.find('%');
  line->append(piece.substr(0, at));
  line->append(std::to_string(value));
  line->append(piece.substr(at + 1));
}

}  // namespace zelvar::peer

// For use inside a counters struct: one uint64_t member per counter.
#define ZELVAR_PEER_COUNTER_MEMBER(name, piece)                                          \
  static_assert(::zelvar::peer::HasOneValue(piece), #name ": its piece needs one '%'"); \
  uint64_t name = 0;
// For use in Add(const T& other).
#define ZELVAR_PEER_COUNTER_ADD(name, piece) name += other.name;
// For use in Summary(), appending to a std::string named `line`.
#define ZELVAR_PEER_COUNTER_PIECE(name, piece) ::zelvar::peer::AppendPiece(&line, piece, name);
