#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/escape.h"

namespace zelvar::log {
namespace {

void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  json::AppendEscaped(out, text);
  out->push_back('"');
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The leading comma means a member must already stand before the field; in a line that is "msg".
void AppendField(std::string* out, const Field& field) {
  out->push_back(',');
  AppendQuoted(out, field.key());
  out->push_back(':');
  switch (field.kind()) {
    case Field::Kind::kString:
      AppendQuoted(out, field.text());
      break;
    case Field::Kind::kInt: {
      // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
      // so res.ptr marks the end.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, field.integer());
      out->append(buf, res.ptr);
      break;
    }
    case Field::Kind::kBool:
      out->append(field.boolean() ? "true" : "false");
      break;
  }
}

void AppendSeconds(std::string* out, double seconds) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  out->append(buf, res.ptr);
}

Logger::Logger() : Logger(Level::kFatal, StdoutSink(), {}) {}

Logger::Logger(Level level, std::shared_ptr<Sink> sink, std::string context)
    : level_(level), sink_(std::move(sink)) {
  if (context.empty()) return;
  // One allocation for the text and its count of owners. Contexts are a
  // few fields; one of 4 GiB would be cut.
  contextLen_ = static_cast<uint32_t>(std::min<size_t>(context.size(), UINT32_MAX));
  std::shared_ptr<char[]> text = std::make_shared_for_overwrite<char[]>(contextLen_);
  std::memcpy(text.get(), context.data(), contextLen_);
  context_ = std::move(text);
}

Logger Logger::New(Level level, std::shared_ptr<Sink> sink) {
  return Logger(level, std::move(sink), {});
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  std::string context(contextText());
  for (const Field& f : fields) AppendField(&context, f);
  return Logger(level_, sink_, std::move(context));
}

std::string Logger::FormatLine(Level level, int64_t ts_nanos, std::string_view msg,
                               std::initializer_list<Field> fields) const {
  std::string line;
  line.reserve(96 + msg.size() + contextLen_);
  line.append("{\"level\":\"");
  line.append(LevelName(level));
  line.append("\",\"ts\":");
  AppendSeconds(&line, static_cast<double>(ts_nanos) / 1e9);
  line.append(",\"msg\":");
  AppendQuoted(&line, msg);
  line.append(contextText());
  for (const Field& f : fields) AppendField(&line, f);
  line.append("}\n");
  return line;
}

void Logger::Write(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  std::string line = FormatLine(level, NowNanos(), msg, fields);
  sink_->Write(line);
}

void Logger::Last(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  // With the level disabled an empty string still reaches WriteLast, because the call must also
  // close the sink to later lines.
  sink_->WriteLast(Enabled(level) ? FormatLine(level, NowNanos(), msg, fields) : std::string());
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) const {
  // Last waits, within a bound, until the line is written.
  Last(Level::kFatal, msg, fields);
  // Skips static destructors and exit handlers, so nothing later would flush a line still queued;
  // Last has to come first.
  std::_Exit(1);
}

}  // namespace zelvar::log
