// The table of ProxyInstance fields drives every way a definition is read
// and written. Each field, set alone to a value unlike its default, must
// come back through each of them; the cases come from the table, so a field
// added to it is checked here without a new case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/form_bind.h"
#include "api/xml_bind.h"
#include "json/proxy_instance_decoder.h"
#include "json/proxy_instance_writer.h"
#include "proxy/proxy_config.h"

namespace zelvar::api {
namespace {

using proxy::ProxyInstance;
using proxy::ProxyInstanceField;

using Kind = ProxyInstanceField::Kind;

bool IsInt(const ProxyInstanceField& field) { return field.kind == Kind::kInt; }

// A record with only the field at `position` set, to a value that no other
// field gets, that value as XML and form text, and as a JSON value.
struct Alone {
  ProxyInstance record;
  std::string text;
  std::string json;
};

Alone SetAlone(const ProxyInstanceField& field, size_t position) {
  Alone a;
  const std::string word = "t" + std::to_string(position) + "-" + std::string(field.name);
  switch (field.kind) {
    case Kind::kInt: {
      const int64_t value = -1000 - static_cast<int64_t>(position);
      a.record.*field.int_member = value;
      a.text = a.json = std::to_string(value);
      break;
    }
    case Kind::kOptInt: {
      const int64_t value = 1000 + static_cast<int64_t>(position);
      a.record.*field.opt_int_member = value;
      a.text = a.json = std::to_string(value);
      break;
    }
    case Kind::kText:
      a.record.*field.text_member = a.text = word;
      a.json = "\"" + word + "\"";
      break;
    case Kind::kTextList:
      a.record.*field.list_member = proxy::TextList{word + "a", word + "b"};
      a.text = word + "a," + word + "b";
      a.json = "[\"" + word + "a\",\"" + word + "b\"]";
      break;
  }
  return a;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

TEST(FieldTableTest, NamesAndJsonKeysAreDistinct) {
  for (size_t i = 0; i < proxy::kProxyInstanceFieldCount; ++i) {
    for (size_t j = i + 1; j < proxy::kProxyInstanceFieldCount; ++j) {
      const ProxyInstanceField& a = proxy::kProxyInstanceFields[i];
      const ProxyInstanceField& b = proxy::kProxyInstanceFields[j];
      EXPECT_NE(a.name, b.name);
      // JSON keys also match without regard to case: they must differ in more.
      EXPECT_FALSE(proxy::EqualFoldAscii(a.json_key, b.json_key))
          << a.json_key << " and " << b.json_key;
    }
  }
}

TEST(FieldTableTest, EachFieldComesBackThroughEveryForm) {
  for (size_t i = 0; i < proxy::kProxyInstanceFieldCount; ++i) {
    const ProxyInstanceField& field = proxy::kProxyInstanceFields[i];
    SCOPED_TRACE(std::string(field.name));
    const Alone want = SetAlone(field, i);
    const std::string written = json::ProxyInstanceJson(want.record);

    ProxyInstance record;
    ASSERT_TRUE(json::DecodeProxyInstance(written, &record).ok()) << written;
    EXPECT_EQ(record, want.record) << written << " read as " << json::ProxyInstanceJson(record);

    // The key in another case, with the value written as JSON.
    const std::string folded = "{\"" + Upper(field.json_key) + "\":" + want.json + "}";
    record = {};
    ASSERT_TRUE(json::DecodeProxyInstance(folded, &record).ok()) << folded;
    EXPECT_EQ(record, want.record) << folded << " read as " << json::ProxyInstanceJson(record);

    std::vector<ProxyInstance> list =
        proxy::DecodeProxyConfig("{\"proxyConfigs\":[" + written + "]}");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], want.record) << json::ProxyInstanceJson(list[0]);

    const std::string name(field.name);
    const std::string xml = "<r><" + name + ">" + want.text + "</" + name + "></r>";
    record = {};
    ASSERT_TRUE(BindXml(xml, &record).ok()) << xml;
    EXPECT_EQ(record, want.record) << xml << " read as " << json::ProxyInstanceJson(record);

    record = {};
    ASSERT_TRUE(BindForm({{name, want.text}}, {}, &record).ok());
    EXPECT_EQ(record, want.record) << json::ProxyInstanceJson(record);
  }
}

// A JSON value of the wrong kind is reported with the field's type.
TEST(FieldTableTest, EachFieldNamesItsTypeOnAMismatch) {
  for (const ProxyInstanceField& field : proxy::kProxyInstanceFields) {
    if (field.kind != Kind::kInt && field.kind != Kind::kText) continue;
    SCOPED_TRACE(std::string(field.json_key));
    const std::string body =
        "{\"" + std::string(field.json_key) + "\":" + (IsInt(field) ? "\"1\"" : "1") + "}";
    const std::string want =
        IsInt(field) ? "expected=int, got=string" : "expected=string, got=number";
    ProxyInstance record;
    EXPECT_EQ(json::DecodeProxyInstance(body, &record).message(),
              "unmarshal type error: " + want + ", offset=" + std::to_string(body.size() - 1));
    EXPECT_EQ(record, ProxyInstance{}) << json::ProxyInstanceJson(record);
  }
}

// An optional field given a value of the wrong kind is no decoding error
// but refuses the definition, naming the field, through every reader; the
// record's other fields are still read.
TEST(FieldTableTest, AnOptionalFieldOfTheWrongKindIsNotedByName) {
  for (const ProxyInstanceField& field : proxy::kProxyInstanceFields) {
    if (field.kind != Kind::kOptInt && field.kind != Kind::kTextList) continue;
    const std::string key(field.json_key);
    SCOPED_TRACE(key);
    const char* wrong[] = {"\"1\"", "true", "{}", "1.5", "[1]", "[\"a\",null]", "[[\"a\"]]"};
    for (const char* value : wrong) {
      if (field.kind == Kind::kTextList && std::string(value) == "1.5") continue;
      const std::string body = "{\"" + key + "\":" + value + ",\"name\":\"n\"}";
      SCOPED_TRACE(body);
      ProxyInstance record;
      ASSERT_TRUE(json::DecodeProxyInstance(body, &record).ok());
      EXPECT_EQ(record.Invalid.substr(0, key.size() + 1), key + ":");
      EXPECT_EQ(record.Name, "n");
      std::vector<ProxyInstance> list = proxy::DecodeProxyConfig("{\"proxyConfigs\":[" + body + "]}");
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].Invalid.substr(0, key.size() + 1), key + ":");
    }
    // null leaves it absent, as for every field.
    ProxyInstance record;
    ASSERT_TRUE(json::DecodeProxyInstance("{\"" + key + "\":null}", &record).ok());
    EXPECT_EQ(record, ProxyInstance{});
    if (field.kind == Kind::kOptInt) {
      record = {};
      ASSERT_TRUE(BindForm({{std::string(field.name), "12x"}}, {}, &record).ok());
      EXPECT_EQ(record.Invalid.substr(0, key.size() + 1), key + ":");
    }
  }
}

// Without the optional fields a record is written exactly as before they
// existed; with them, they follow in record order.
TEST(FieldTableTest, OptionalFieldsAreWrittenOnlyWhenPresent) {
  ProxyInstance record;
  record.BindPort = 9000;
  record.Name = "a";
  const std::string before =
      "{\"bindPort\":9000,\"clientTimeout\":0,\"upstreamAddress\":\"\",\"upstreamPort\":0,"
      "\"name\":\"a\",\"resolveTTL\":0,\"aesKey\":\"\",\"aesIV\":\"\",\"crcKey\":\"\","
      "\"crcMagic\":\"\",\"udprandkey\":\"\",\"vexloHeartbeatInterval\":0}";
  EXPECT_EQ(json::ProxyInstanceJson(record), before);
  record.MaxClients = 0;
  record.DenySources = proxy::TextList{};
  record.AllowSources = proxy::TextList{"10.0.0.0/8", "::1"};
  EXPECT_EQ(json::ProxyInstanceJson(record),
            before.substr(0, before.size() - 1) +
                ",\"maxClients\":0,\"allowSources\":[\"10.0.0.0/8\",\"::1\"],\"denySources\":[]}");
}

}  // namespace
}  // namespace zelvar::api
