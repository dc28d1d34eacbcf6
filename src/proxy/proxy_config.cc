#include "proxy/proxy_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "base/base64.h"
#include "base/error_text.h"
#include "log/logger.h"

namespace zelvar::proxy {
namespace {

using JsonValue = rapidjson::Value;

// Fills a record from one JSON value. Anything but an object gives the
// all-zero record; values of the wrong kind leave their field unchanged.
ProxyInstance DecodeRecord(const JsonValue& value) {
  ProxyInstance record;
  if (!value.IsObject()) return record;
  for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
    std::string_view key(it->name.GetString(), it->name.GetStringLength());
    const ProxyInstanceField* field = FieldForJsonKey(key);
    if (field == nullptr) continue;
    const JsonValue& v = it->value;
    switch (field->kind) {
      case ProxyInstanceField::Kind::kInt:
        // Only numbers written as integers within the signed 64-bit range.
        if (v.IsInt64()) record.*field->int_member = v.GetInt64();
        break;
      case ProxyInstanceField::Kind::kText:
        if (v.IsString()) (record.*field->text_member).assign(v.GetString(), v.GetStringLength());
        break;
      // The optional fields are refused when wrong, never left out.
      case ProxyInstanceField::Kind::kOptInt:
        if (v.IsInt64()) {
          record.*field->opt_int_member = v.GetInt64();
        } else if (!v.IsNull()) {
          MarkInvalid(&record, *field, "must be a whole number");
        }
        break;
      case ProxyInstanceField::Kind::kTextList:
        if (v.IsNull()) break;
        if (!v.IsArray()) {
          MarkInvalid(&record, *field, "must be a list of texts");
          break;
        }
        TextList list;
        for (const JsonValue& item : v.GetArray()) {
          if (!item.IsString()) {
            MarkInvalid(&record, *field, "must be a list of texts");
            break;
          }
          list.emplace_back(item.GetString(), item.GetStringLength());
        }
        if (list.size() == v.GetArray().Size()) record.*field->list_member = std::move(list);
        break;
    }
  }
  return record;
}

// The error of a failed system call on a path: "op path: reason".
Status PathError(const char* op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

Status ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  out->clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::Ok();
}

}  // namespace

namespace {

// Decodes a definition document into `out`; false, with the parser's
// description in `error`, when the text is not a JSON object.
bool DecodeDocument(std::string_view text, std::vector<ProxyInstance>* out, std::string* error) {
  out->clear();
  rapidjson::Document doc;
  // Iterative parsing: deeply nested input cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    *error = std::string("syntax error: offset=") + std::to_string(doc.GetErrorOffset()) +
             ", error=" + rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  if (!doc.IsObject()) {
    *error = "not a JSON object";
    return false;
  }
  const JsonValue* list = nullptr;
  // The document's one field, "proxyConfigs", matched like record keys; a
  // later occurrence wins.
  const JsonValue& root = doc;  // const iterators: one comparison operator, not two
  for (int pass = 0; pass < 2 && list == nullptr; ++pass) {
    for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it) {
      std::string_view key(it->name.GetString(), it->name.GetStringLength());
      bool match = pass == 0 ? key == "proxyConfigs" : EqualFoldAscii(key, "proxyConfigs");
      if (match) list = &it->value;
    }
  }
  if (list == nullptr || !list->IsArray()) return true;
  out->reserve(list->Size());
  for (const JsonValue& element : list->GetArray()) out->push_back(DecodeRecord(element));
  return true;
}

// Calls `read` with the path of every entry of `dir` that is not a
// directory, in byte order of the names, and stops at the first failure.
template <typename Read>
Status ForEachDefinitionFile(const std::string& dir, Read read) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());  // byte order
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) continue;
    if (Status status = read(path); !status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace

std::vector<ProxyInstance> DecodeProxyConfig(std::string_view text) {
  std::vector<ProxyInstance> result;
  std::string error;
  if (!DecodeDocument(text, &result, &error)) result.clear();
  return result;
}

std::vector<ProxyInstance> ParseConfigString(std::string_view text, bool base64) {
  if (!base64) return DecodeProxyConfig(text);
  std::string decoded;
  CheckError(base64::Decode(text, &decoded));
  return DecodeProxyConfig(decoded);
}

std::vector<ProxyInstance> ParseConfig(const std::string& path) {
  std::string content;
  CheckError(ReadWholeFile(path, &content));
  return DecodeProxyConfig(content);
}

std::vector<ProxyInstance> LoadProxyConfigsFromConfigFiles(const std::string& dir) {
  std::vector<ProxyInstance> result;
  CheckError(ForEachDefinitionFile(dir, [&result](const std::string& path) {
    std::vector<ProxyInstance> records = ParseConfig(path);  // a read error ends the process
    result.insert(result.end(), std::make_move_iterator(records.begin()),
                  std::make_move_iterator(records.end()));
    return Status::Ok();
  }));
  return result;
}

Status ReadProxyConfigDir(const std::string& dir, std::vector<ProxyInstance>* out,
                          std::vector<std::string>* files) {
  std::vector<ProxyInstance> result;
  std::vector<std::string> paths;
  Status status = ForEachDefinitionFile(dir, [&result, &paths](const std::string& path) {
    std::string content;
    if (Status st = ReadWholeFile(path, &content); !st.ok()) return st;
    std::vector<ProxyInstance> records;
    std::string error;
    if (!DecodeDocument(content, &records, &error)) return Status::Error(path + ": " + error);
    result.insert(result.end(), std::make_move_iterator(records.begin()),
                  std::make_move_iterator(records.end()));
    paths.resize(result.size(), path);
    return Status::Ok();
  });
  if (!status.ok()) return status;
  *out = std::move(result);
  if (files != nullptr) *files = std::move(paths);
  return status;
}

namespace {

Status CheckPort(std::string_view key, int64_t port) {
  constexpr int64_t kLastPort = 65535;
  if (port < 0) return Status::Error(std::string(key) + ": must be 0 or more");
  if (port > kLastPort) {
    return Status::Error(std::string(key) + ": must be " + std::to_string(kLastPort) + " or less");
  }
  return Status::Ok();
}

}  // namespace

Status CheckPorts(const ProxyInstance& definition) {
  Status st = CheckPort("bindPort", definition.BindPort);
  if (st.ok()) st = CheckPort("upstreamPort", definition.UpstreamPort);
  return st;
}

void CheckError(const Status& status) {
  log::Logger logger = log::Logger::New(log::Level::kError);
  if (status.ok()) return;
  logger.Fatal("error", {log::Err(status.message())});
}

}  // namespace zelvar::proxy
