// A definition's digest must change with every field (the reload would
// otherwise keep a proxy whose definition changed) and only with them.
#include "proxy/definition_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvar::proxy {
namespace {

ProxyInstance Sample() {
  ProxyInstance d;
  d.BindPort = 7000;
  d.ClientTimeout = 1000;
  d.UpstreamAddress = "127.0.0.1";
  d.UpstreamPort = 9;
  d.Name = "room";
  d.AesKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
  d.AesIV = "ZmVkY2JhOTg3NjU0MzIxMA==";
  d.MaxClients = 0;
  d.AllowSources = TextList{"10.0.0.0/8"};
  return d;
}

TEST(DefinitionDigestTest, EqualDefinitionsAgreeAndEveryFieldCounts) {
  const ProxyInstance d = Sample();
  const DefinitionDigest digest = DefinitionDigest::Of(d);
  EXPECT_EQ(DefinitionDigest::Of(ProxyInstance(d)), digest);
  EXPECT_NE(digest, DefinitionDigest{});
  for (const ProxyInstanceField& field : kProxyInstanceFields) {
    SCOPED_TRACE(std::string(field.json_key));
    ProxyInstance changed = d;
    switch (field.kind) {
      case ProxyInstanceField::Kind::kInt:
        changed.*field.int_member += 1;
        break;
      case ProxyInstanceField::Kind::kText:
        changed.*field.text_member += "x";
        break;
      case ProxyInstanceField::Kind::kOptInt: {
        std::optional<int64_t>& v = changed.*field.opt_int_member;
        v = v ? *v + 1 : 0;  // absent becomes present, present changes
        break;
      }
      case ProxyInstanceField::Kind::kTextList: {
        std::optional<TextList>& list = changed.*field.list_member;
        if (list) {
          list->push_back("192.0.2.0/24");
        } else {
          list = TextList{};  // an empty list is present
        }
        break;
      }
    }
    ASSERT_NE(changed, d);
    EXPECT_NE(DefinitionDigest::Of(changed), digest);
  }
}

// Changes that keep every byte of the texts but move them between parts.
TEST(DefinitionDigestTest, TextsDoNotRunIntoEachOther) {
  struct Case {
    const char* what;
    void (*change)(ProxyInstance*);
  };
  const Case cases[] = {
      {"a character moves to the next field",
       [](ProxyInstance* d) {
         d->AesKey.pop_back();
         d->AesIV.insert(0, "=");
       }},
      {"one entry of a list becomes two",
       [](ProxyInstance* d) { *d->AllowSources = TextList{"10.0.0.0", "/8"}; }},
      {"an option's value of 0 against none", [](ProxyInstance* d) { d->MaxClients.reset(); }},
      {"the note of a wrong value", [](ProxyInstance* d) { d->Invalid = "maxClients: x"; }},
  };
  const DefinitionDigest digest = DefinitionDigest::Of(Sample());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyInstance changed = Sample();
    c.change(&changed);
    EXPECT_NE(DefinitionDigest::Of(changed), digest);
  }
  // Bytes of any value, those that mark a kind of field included.
  ProxyInstance a = Sample(), b = Sample();
  a.AesKey = std::string("k") + '\x01';
  a.AesIV = "v";
  b.AesKey = "k";
  b.AesIV = std::string(1, '\x01') + "v";
  EXPECT_NE(DefinitionDigest::Of(a), DefinitionDigest::Of(b));
}

}  // namespace
}  // namespace zelvar::proxy
