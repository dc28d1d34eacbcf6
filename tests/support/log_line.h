// LogLine: one parsed JSON log line, with its keys in written order, for
// tests that check lines key by key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace zelvar::testing {

class LogLine {
 public:
  explicit LogLine(const std::string& text);
  bool ok() const { return ok_; }
  std::vector<std::string> Keys() const;
  bool Has(const std::string& key) const;
  std::string Str(const std::string& key) const;     // "" when absent or not text
  int64_t Int(const std::string& key) const;         // 0 when absent or not integer
  std::optional<bool> Bool(const std::string& key) const;
  std::string level() const { return Str("level"); }
  std::string msg() const { return Str("msg"); }

 private:
  const rapidjson::Value* Find(const std::string& key) const;
  rapidjson::Document doc_;
  bool ok_ = false;
};

// The parsed lines of a process's standard output (blank lines skipped).
std::vector<LogLine> ParseLines(const std::string& out);

// First line with the given message, if any.
std::optional<LogLine> FindMsg(const std::string& out, const std::string& msg);

}  // namespace zelvar::testing
