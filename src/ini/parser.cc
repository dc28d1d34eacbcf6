#include "ini/parser.h"

#include <string>

namespace zelvar::ini {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Removes one pair of equal single or double quotes around the whole value,
// provided the value holds no further quote of that kind.
std::string_view Unquote(std::string_view v) {
  if (v.size() < 2) return v;
  char q = v.front();
  if ((q != '"' && q != '\'') || v.back() != q) return v;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.find(q) != std::string_view::npos) return v;
  return inner;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Status Run(Sections* out) {
    SkipByteOrderMark();
    Keys* keys = &(*out)[std::string(kDefaultSection)];
    std::string_view raw;
    while (NextLine(&raw)) {
      std::string_view line = Trim(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) return Fail("section line has no closing \"]\"");
        keys = &(*out)[std::string(line.substr(1, close - 1))];
        continue;
      }
      std::string name;
      std::string value;
      Status st = KeyLine(line, &name, &value);
      if (!st.ok()) return st;
      (*keys)[std::move(name)] = std::move(value);
    }
    return Status::Ok();
  }

 private:
  void SkipByteOrderMark() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    } else if (text_.starts_with("\xFE\xFF") || text_.starts_with("\xFF\xFE")) {
      pos_ = 2;
    }
  }

  // The next line without its line feed; false at the end of the text.
  bool NextLine(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_no_;
    return true;
  }

  Status Fail(std::string_view what) const {
    return Status::Error("line " + std::to_string(line_no_) + ": " + std::string(what));
  }

  // `line` is trimmed and is neither empty, a comment nor a section line.
  Status KeyLine(std::string_view line, std::string* name, std::string* value) {
    std::string_view rest = line;
    bool quoted = line.front() == '"' || line.front() == '`';
    if (quoted) {
      char q = line.front();
      size_t close = line.find(q, 1);
      if (close == std::string_view::npos) {
        return Fail(std::string("key name opened with ") + q + " is not closed");
      }
      *name = line.substr(1, close - 1);
      rest = line.substr(close + 1);
    }
    size_t sep = rest.find_first_of("=:");
    if (sep == std::string_view::npos) return Fail("key line has no \"=\" or \":\"");
    if (!quoted) *name = Trim(rest.substr(0, sep));
    if (name->empty()) return Fail("empty key name");
    return Value(Trim(rest.substr(sep + 1)), value);
  }

  // `v` is the trimmed rest of the key line after its separator; it is a
  // view into text_, so a quoted value can run on over the following lines.
  Status Value(std::string_view v, std::string* value) {
    std::string_view delim;
    if (v.starts_with("\"\"\"")) {
      delim = "\"\"\"";
    } else if (v.starts_with("`")) {
      delim = "`";
    }
    if (!delim.empty()) return LiteralValue(v, delim, value);
    if (v.ends_with('\\')) {
      ContinuedValue(v, value);
      return Status::Ok();
    }
    size_t comment = v.find_first_of("#;");
    if (comment != std::string_view::npos) v = Trim(v.substr(0, comment));
    *value = Unquote(v);
    return Status::Ok();
  }

  // A value between `delim` and its closing match, taken literally; a
  // carriage return before a line feed inside it is dropped. Whatever
  // follows the closing quote on its line is ignored.
  Status LiteralValue(std::string_view v, std::string_view delim, std::string* value) {
    size_t start = static_cast<size_t>(v.data() - text_.data()) + delim.size();
    size_t close = text_.find(delim, start);
    if (close == std::string_view::npos) {
      return Fail("value opened with " + std::string(delim) + " is never closed");
    }
    std::string_view body = text_.substr(start, close - start);
    value->clear();
    value->reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      if (body[i] == '\n') ++line_no_;
      value->push_back(body[i]);
    }
    size_t end = text_.find('\n', close + delim.size());
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return Status::Ok();
  }

  // A value ending in a backslash goes on over the following lines, each
  // trimmed and with its own final backslash dropped, up to a line without
  // one or an empty line.
  void ContinuedValue(std::string_view v, std::string* value) {
    value->assign(v.substr(0, v.size() - 1));
    std::string_view raw;
    while (NextLine(&raw)) {
      std::string_view next = Trim(raw);
      if (next.empty()) return;
      if (!next.ends_with('\\')) {
        value->append(next);
        return;
      }
      value->append(next.substr(0, next.size() - 1));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_no_ = 0;
};

}  // namespace

Status Parse(std::string_view text, Sections* out) { return Parser(text).Run(out); }

}  // namespace zelvar::ini
