// Fuzzes the command-line parser: the input, split at NUL bytes, is the
// word list given to a command with flags of every kind. Checks that parsing
// never crashes and that quoted text in messages holds no control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "flags/command.h"
#include "flags/quote.h"

namespace {

void CheckNoControlBytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (true) {
    size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }

  bool on = false;
  int64_t number = 0, bounded = 0;
  std::string text;
  zelvar::flags::Command root("tool", "", "");
  auto& run = root.AddCommand(std::make_unique<zelvar::flags::Command>(
      "run", "runs", "", [](const std::vector<std::string>&) {}));
  run.Flags().Switch(&on, "debug", 'd', false, "Debug");
  run.Flags().Int64(&number, "count", 'n', 0, "Count");
  run.Flags().Int64InRange(&bounded, "size", 'B', 4096, 1, 65535, "Size");
  run.Flags().String(&text, "text", 'C', "", "Text");

  std::ostringstream out, err;
  args.insert(args.begin(), "run");
  zelvar::Status status = root.Execute(args, out, err);
  if (!status.ok() && err.str().rfind("Error: " + status.message() + "\n", 0) != 0) std::abort();
  if (bounded < 1 || bounded > 65535) std::abort();

  CheckNoControlBytes(zelvar::flags::Quote(input));
  CheckNoControlBytes(zelvar::flags::QuoteChar(input.substr(0, zelvar::flags::CharLength(input))));
  return 0;
}
