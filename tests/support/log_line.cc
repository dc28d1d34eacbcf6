/*
 * Parses JSON log lines with RapidJSON and answers typed questions about their members. The
 * constructor decides once whether the text is a JSON object; Keys and Find check that before
 * touching any member, and the typed getters go through Find, so a malformed line reads like one
 * without keys.
 */
#include "support/log_line.h"

#include <sstream>

namespace zelvar::testing {

LogLine::LogLine(const std::string& text) {
  doc_.Parse(text.c_str(), text.size());
  ok_ = !doc_.HasParseError() && doc_.IsObject();
}

std::vector<std::string> LogLine::Keys() const {
  std::vector<std::string> keys;
  if (!ok_) return keys;
  for (auto it = doc_.MemberBegin(); it != doc_.MemberEnd(); ++it) {
    keys.emplace_back(it->name.GetString(), it->name.GetStringLength());
  }
  return keys;
}

// The pointer leads into doc_ and is valid no longer than this LogLine. When a key occurs twice,
// the first one wins.
const rapidjson::Value* LogLine::Find(const std::string& key) const {
  if (!ok_) return nullptr;
  const rapidjson::Value* found = nullptr;
  for (auto it = doc_.MemberBegin(); it != doc_.MemberEnd(); ++it) {
    if (key == std::string(it->name.GetString(), it->name.GetStringLength())) {
      found = &it->value;
      break;
    }
  }
  return found;
}

bool LogLine::Has(const std::string& key) const { return Find(key) != nullptr; }

std::string LogLine::Str(const std::string& key) const {
  const rapidjson::Value* v = Find(key);
  if (v == nullptr || !v->IsString()) return "";
  return std::string(v->GetString(), v->GetStringLength());
}

int64_t LogLine::Int(const std::string& key) const {
  const rapidjson::Value* v = Find(key);
  if (v == nullptr || !v->IsInt64()) return 0;
  return v->GetInt64();
}

std::optional<bool> LogLine::Bool(const std::string& key) const {
  const rapidjson::Value* v = Find(key);
  if (v == nullptr || !v->IsBool()) return std::nullopt;
  return v->GetBool();
}

std::vector<LogLine> ParseLines(const std::string& out) {
  std::vector<LogLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not a JSON object is kept with ok() false, so a test can notice stray output.
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::optional<LogLine> FindMsg(const std::string& out, const std::string& msg) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    LogLine parsed(line);
    // Parses the line a second time, straight into the optional, because a LogLine cannot be
    // copied: its rapidjson::Document forbids it.
    if (parsed.ok() && parsed.msg() == msg) return std::optional<LogLine>(std::in_place, line);
  }
  return std::nullopt;
}

}  // namespace zelvar::testing
