// Logger: writes structured JSON lines,
//   {"level":..,"ts":..,"msg":..,<context fields>,<call fields>}
// A logger derived with With() adds context fields and keeps its parent's
// level and sink. Loggers are cheap to copy and safe to use from any thread.
// A call below the logger's level returns before formatting or allocating.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "log/field.h"
#include "log/level.h"
#include "log/sink.h"

namespace zelvar::log {

class Logger {
 public:
  // A logger at level fatal on standard output.
  Logger();
  static Logger New(Level level, std::shared_ptr<Sink> sink = StdoutSink());

  // A child logger whose lines carry `fields` after the parent's context.
  Logger With(std::initializer_list<Field> fields) const;

  Level level() const { return level_; }
  bool Enabled(Level level) const { return level >= level_; }

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    if (Enabled(Level::kError)) Write(Level::kError, msg, fields);
  }
  // For a caller about to end the process: writes the line if `level` is
  // enabled, and in any case no line of any logger on this sink follows it.
  void Last(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  // Always written, as the last line; then the process ends at once with
  // status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) const;

  // The line that a call would write, newline included, with `ts` given
  // in nanoseconds since the Unix epoch.
  std::string FormatLine(Level level, int64_t ts_nanos, std::string_view msg,
                         std::initializer_list<Field> fields) const;

 private:
  Logger(Level level, std::shared_ptr<Sink> sink, std::string context);
  void Write(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

  std::string_view contextText() const { return {context_.get(), contextLen_}; }

  Level level_;
  uint32_t contextLen_ = 0;
  std::shared_ptr<Sink> sink_;
  // Encoded context fields, each as ,"key":value, contextLen_ bytes; shared
  // by copies (a proxy's logger is copied into several of its parts), null
  // when none.
  std::shared_ptr<const char[]> context_;
};

// Appends ,"key":value for one field; shared by the line encoder.
void AppendField(std::string* out, const Field& field);

// Appends the shortest decimal digits that read back as `seconds`, without
// an exponent.
void AppendSeconds(std::string* out, double seconds);

}  // namespace zelvar::log
