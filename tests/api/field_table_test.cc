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

bool IsInt(const ProxyInstanceField& field) {
  return field.kind == ProxyInstanceField::Kind::kInt;
}

// A record with only the field at `position` set, to a value that no other
// field gets, and that value as XML and form text.
struct Alone {
  ProxyInstance record;
  std::string text;
};

Alone SetAlone(const ProxyInstanceField& field, size_t position) {
  Alone a;
  if (IsInt(field)) {
    const int64_t value = -1000 - static_cast<int64_t>(position);
    a.record.*field.int_member = value;
    a.text = std::to_string(value);
  } else {
    a.text = "t" + std::to_string(position) + "-" + std::string(field.name);
    a.record.*field.text_member = a.text;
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
    const std::string value_json = IsInt(field) ? want.text : "\"" + want.text + "\"";
    const std::string folded = "{\"" + Upper(field.json_key) + "\":" + value_json + "}";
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

}  // namespace
}  // namespace zelvar::api
