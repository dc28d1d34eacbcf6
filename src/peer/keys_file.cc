/*
 * Loads key material from a JSON file into name/value pairs. The file is first read whole into
 * memory under a size cap, then parsed, then narrowed to one record: the root object itself or the
 * sole entry of its definition list. The key fields of that record are copied out under their
 * canonical names. Failures come back as a Status, while loose file permissions only produce a
 * warning after everything else has succeeded.
 */
#include "peer/keys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "base/error_text.h"
#include "proxy/proxy_instance.h"

namespace zelvar::peer {
namespace {

// Canonical spellings, compared exactly: the caller passes the field table's json_key, not the
// spelling found in the file.
constexpr std::string_view kKeyFields[] = {"aesKey", "aesIV", "crcKey", "crcMagic", "udprandkey"};

bool IsKeyField(std::string_view json_key) {
  for (std::string_view k : kKeyFields) {
    if (k == json_key) return true;
  }
  return false;
}

// The whole regular file at `path`. Opened without blocking, so that a
// FIFO given by mistake is refused instead of waited on.
Status ReadRegularFile(const std::string& path, std::string* text, mode_t* mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::Error("open: " + ErrnoText(errno));
  struct stat st {};
  // Errors are carried in result instead of returned early, so every path after a successful open
  // reaches the one close.
  Status result = Status::Ok();
  if (::fstat(fd, &st) != 0) {
    result = Status::Error("stat: " + ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = Status::Error("not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxKeysFileBytes) {
    result = Status::Error("larger than " + std::to_string(kMaxKeysFileBytes) + " bytes");
  }
  *mode = st.st_mode;
  char buf[4096];
  while (result.ok()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Status::Error("read: " + ErrnoText(errno));
    } else if (n == 0) {
      // The size from fstat is only a first check. The file may grow while it is read, so the cap
      // is tested again before each append and text never exceeds it.
      break;
    } else if (text->size() + static_cast<size_t>(n) > kMaxKeysFileBytes) {
      result = Status::Error("larger than " + std::to_string(kMaxKeysFileBytes) + " bytes");
    } else {
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

Status ReadKeysFile(const std::string& path, std::vector<std::pair<std::string, std::string>>* fields,
                    std::string* warning) {
  std::string text;
  mode_t mode = 0;
  if (Status st = ReadRegularFile(path, &text, &mode); !st.ok()) return st;
  rapidjson::Document doc;
  // Iterative parsing: deeply nested input cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return Status::Error(std::string("syntax error at offset ") +
                         std::to_string(doc.GetErrorOffset()) + ": " +
                         rapidjson::GetParseError_En(doc.GetParseError()));
  }
  if (!doc.IsObject()) return Status::Error("not a JSON object");
  // A definition document of the relay holds its definitions in a list;
  // one of a single definition serves as well.
  const rapidjson::Value* record = &doc;
  const rapidjson::Value& root = doc;
  // Pass 0 looks for the exact spelling, and pass 1 ignores letter case but runs only if pass 0
  // found nothing. Neither stops at a match, so the last one wins. With no match, record still
  // points at the root, which is then the definition itself.
  for (int pass = 0; pass < 2 && record == &doc; ++pass) {
    for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it) {
      const std::string_view key(it->name.GetString(), it->name.GetStringLength());
      if (pass == 0 ? key == "proxyConfigs" : proxy::EqualFoldAscii(key, "proxyConfigs")) {
        record = &it->value;
      }
    }
  }
  if (record != &doc) {
    if (!record->IsArray() || record->Size() != 1 || !(*record)[0].IsObject()) {
      return Status::Error("\"proxyConfigs\" must hold exactly one definition");
    }
    record = &(*record)[0];
  }
  fields->clear();
  for (auto it = record->MemberBegin(); it != record->MemberEnd(); ++it) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    const proxy::ProxyInstanceField* field = proxy::FieldForJsonKey(key);
    // Fields outside the key list are skipped before the type check, so a number or object there
    // is no error.
    if (field == nullptr || !IsKeyField(field->json_key)) continue;
    if (!it->value.IsString()) {
      std::string error = "\"";
      error.append(key).append("\" must be a text");
      return Status::Error(error);
    }
    const std::string name(field->json_key);
    std::string value(it->value.GetString(), it->value.GetStringLength());
    bool replaced = false;
    // Names in the list stay unique, so value is moved at most once. Given "aesKey" as "a" and
    // later as "b", the pair keeps its position and ends up holding "b".
    for (auto& [have, was] : *fields) {
      if (have == name) {
        was = std::move(value);
        replaced = true;
      }
    }
    if (!replaced) fields->emplace_back(name, std::move(value));
  }
  if ((mode & S_IROTH) != 0) {
    char octal[16];
    // The mask drops the file type bits: a regular file with st_mode 0100644 prints as 0644.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    *warning = "--keys-file " + path + " can be read by every user (mode " + octal +
               "); make it readable by its owner only (chmod 600)";
  }
  return Status::Ok();
}

}  // namespace zelvar::peer
