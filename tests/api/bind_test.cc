// Request-body binding: the decoder chosen by Content-Type, XML bodies,
// URL-encoded and multipart forms with the query string, and number texts.
#include "api/bind.h"

#include <gtest/gtest.h>

#include "api/record_fields.h"
#include "api/xml_bind.h"
#include "json/proxy_instance_writer.h"

namespace zelvar::api {
namespace {

using proxy::ProxyInstance;

// Runs tables of request bodies through the binders and compares the resulting ProxyInstance, or
// the error text, with each row. The decoder and form tests build a request with Post and go
// through BindProxyInstance, while the XML tables call BindXml directly and so look at a Status
// instead of an HTTP answer. Post sends no Content-Type header when the type is empty, and it
// leaves the multipart members alone: the form tests set those on the returned request before
// binding. ParseDecimalInt64 is tested last, on its own.
http::Request Post(std::string content_type, std::string body, std::string query = "") {
  http::Request r;
  r.method = "POST";
  r.path = "/proxy";
  r.query = std::move(query);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// The type is matched as a case-sensitive prefix: "application/json-seq" starts with
// "application/json" and is read as JSON, while "Application/JSON" is refused with 415. An empty
// body is judged only after the type was accepted, which is why it gives 400 and not 415.
TEST(BindTest, ChoosesTheDecoderByContentTypePrefix) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;  // 0: bound
    const char* message;
  };
  const Case cases[] = {
      {"application/json", R"({"bindPort":7})", 0, ""},
      {"application/json; charset=utf-8", R"({"bindPort":7})", 0, ""},
      {"application/json-seq", R"({"bindPort":7})", 0, ""},
      {"application/xml", "<a><BindPort>7</BindPort></a>", 0, ""},
      {"application/xml; charset=utf-8", "<a><BindPort>7</BindPort></a>", 0, ""},
      {"application/x-www-form-urlencoded", "BindPort=7", 0, ""},
      {"application/x-www-form-urlencoded; charset=utf-8", "BindPort=7", 0, ""},
      {"Application/JSON", R"({"bindPort":7})", 415, "Unsupported Media Type"},
      {"text/xml", "<a><BindPort>7</BindPort></a>", 415, "Unsupported Media Type"},
      {"text/plain", "BindPort=7", 415, "Unsupported Media Type"},
      {"json", "{}", 415, "Unsupported Media Type"},
      {"", R"({"bindPort":7})", 415, "Unsupported Media Type"},
      {"application/json", "", 400, "EOF"},
      {"application/xml", "", 400, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " | " + c.body);
    ProxyInstance record;
    auto error = BindProxyInstance(Post(c.content_type, c.body), &record);
    if (c.status == 0) {
      // The streamed error->body is evaluated only when the assertion fails, which is when an
      // error is present, so an empty result is not dereferenced.
      ASSERT_FALSE(error) << error->body;
      EXPECT_EQ(record.BindPort, 7);
    } else {
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->error);
      EXPECT_EQ(error->status, c.status);
      EXPECT_EQ(error->body, c.message);
    }
  }
}

TEST(BindTest, XmlFillsFieldsFromChildElementsOfTheRoot) {
  struct Case {
    std::string body;
    std::string want;  // the record as JSON
  };
  // Each of the twelve fields set here gets a different value, so a text bound to the wrong field
  // changes the JSON. The record is used again below as the prefilled target for empty elements.
  ProxyInstance all;
  all.BindPort = 5000;
  all.ClientTimeout = -5;
  all.UpstreamAddress = "h";
  all.UpstreamPort = 6000;
  all.Name = "a & b";
  all.ResolveTTL = 7;
  all.AesKey = "k";
  all.AesIV = "iv";
  all.CrcKey = "ck";
  all.CrcMagic = "cm";
  all.Udprandkey = "u";
  all.VexloHeartbeatInterval = 9;
  // Records are compared as JSON text, so a mismatch prints both in readable form.
  auto json = [](ProxyInstance r) { return json::ProxyInstanceJson(r); };
  ProxyInstance trimmed;
  trimmed.BindPort = 12;
  trimmed.Name = " n ";
  ProxyInstance nested;
  // In "a<i>b</i>c" the pieces before and after the child are joined to "ac"; the "b" belongs to
  // the inner element and is dropped.
  nested.Name = "ac";
  ProxyInstance cdata;
  // The CDATA part is taken literally and the entity after it is decoded, and the two pieces are
  // joined into one text.
  cdata.Name = "<n>&";
  ProxyInstance latin1;
  // The document declares ISO-8859-1, where the single byte E9 is this letter; the record holds it
  // as the two UTF-8 bytes C3 A9.
  latin1.Name = "\xc3\xa9";
  ProxyInstance twice;
  // A repeated element overwrites the earlier one, so 1 and then 2 leaves 2. Forms do the opposite
  // and keep the first value.
  twice.BindPort = 2;
  const Case cases[] = {
      {"<ProxyInstance><BindPort>5000</BindPort><ClientTimeout>-5</ClientTimeout>"
       "<UpstreamAddress>h</UpstreamAddress><UpstreamPort>+6000</UpstreamPort>"
       "<Name>a &amp; b</Name><ResolveTTL>7</ResolveTTL><AesKey>k</AesKey><AesIV>iv</AesIV>"
       "<CrcKey>ck</CrcKey><CrcMagic>cm</CrcMagic><Udprandkey>u</Udprandkey>"
       "<VexloHeartbeatInterval>9</VexloHeartbeatInterval></ProxyInstance>",
       json(all)},
      // Root name free, numbers trimmed, texts not, attributes ignored.
      {"<?xml version=\"1.0\"?>\n<anything a=\"1\">\n  <BindPort> 12\n</BindPort>\n"
       "  <Name kind=\"x\"> n </Name>\n</anything>\n",
       json(trimmed)},
      // Names are case-sensitive; JSON keys are not field names here.
      {"<x><bindPort>1</bindPort><NAME>n</NAME><name>n</name></x>", json(ProxyInstance{})},
      // Only the element's own text; deeper elements are not fields.
      {"<x><Name>a<i>b</i>c</Name><y><BindPort>1</BindPort></y></x>", json(nested)},
      {"<x><Name><![CDATA[<n>]]>&amp;</Name></x>", json(cdata)},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><x><Name>\xe9</Name></x>", json(latin1)},
      {"<x><BindPort>1</BindPort><BindPort>2</BindPort></x>", json(twice)},
      {"<x/>", json(ProxyInstance{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProxyInstance record;
    Status status = BindXml(c.body, &record);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(json::ProxyInstanceJson(record), c.want);
  }

  // An empty element sets its field to 0 or the empty text.
  ProxyInstance record = all;
  // Starting from a filled record separates the two cases: an element that is present but empty
  // overwrites its field, while one that is absent, such as UpstreamAddress, leaves it alone. The
  // blanks in ResolveTTL are trimmed to nothing and give 0, although ParseDecimalInt64 refuses an
  // empty text.
  ASSERT_TRUE(BindXml("<x><BindPort/><Name></Name><ResolveTTL>  </ResolveTTL></x>", &record).ok());
  EXPECT_EQ(record.BindPort, 0);
  EXPECT_EQ(record.Name, "");
  EXPECT_EQ(record.ResolveTTL, 0);
  EXPECT_EQ(record.UpstreamAddress, "h");
}

TEST(BindTest, XmlFailures) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {" \n ", "EOF"},
      {"<x><BindPort>abc</BindPort></x>", "parsing \"abc\": invalid syntax"},
      {"<x><BindPort>1.5</BindPort></x>", "parsing \"1.5\": invalid syntax"},
      {"<x><UpstreamPort>99999999999999999999</UpstreamPort></x>",
       "parsing \"99999999999999999999\": value out of range"},
      {"<x><BindPort>1</x>", "syntax error: line=1, error=mismatched tag"},
      {"<x>\n<Name>a</Nme>\n</x>", "syntax error: line=2, error=mismatched tag"},
      {"<x>\n\n<Name>a", "syntax error: line=3, error=no element found"},
      {"<x><Name>&foo;</Name></x>", "syntax error: line=1, error=undefined entity"},
      {"<x></x><y/>", "syntax error: line=1, error=junk after document element"},
      {"hello", "syntax error: line=1, error=syntax error"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><x><Name>&a;</Name></x>",
       "syntax error: line=1, error=entity declarations are not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProxyInstance record;
    EXPECT_EQ(BindXml(c.body, &record).message(), c.message);
  }
}

// For a URL-encoded form the body wins over the query string, for a multipart form the query
// string wins over the body, and within one source the first value wins. An empty value still
// counts as given: "BindPort=" in the body hides the query's 9 and yields 0.
TEST(BindTest, FormsTakeTheFirstValueAndTheQueryStringByContentType) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* query;
    // Multipart fields are handed to the binder already split, so those rows leave the raw body
    // empty.
    std::vector<http::FormField> multipart;
    int64_t bind_port;
    const char* name;
  };
  const char* kUrl = "application/x-www-form-urlencoded";
  const char* kMultipart = "multipart/form-data; boundary=bb";
  const Case cases[] = {
      {kUrl, "BindPort=1&Name=body&BindPort=2", "Name=query&BindPort=3", {}, 1, "body"},
      {kUrl, "BindPort=1", "Name=query&Name=second", {}, 1, "query"},
      {kUrl, "Name=a+b%26c&BindPort=-4", "", {}, -4, "a b&c"},
      {kUrl, "BindPort=&Name=", "BindPort=9&Name=q", {}, 0, ""},
      {kUrl, "bindPort=1&name=x", "", {}, 0, ""},  // names are case-sensitive
      {kMultipart, "", "Name=query", {{"Name", "body"}, {"BindPort", "1"}}, 1, "query"},
      {kMultipart, "", "", {{"Name", "first"}, {"Name", "second"}}, 0, "first"},
      {kMultipart, "", "BindPort=5", {{"BindPort", "6"}}, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " ? " + c.query);
    http::Request request = Post(c.content_type, c.body, c.query);
    request.multipart_fields = c.multipart;
    ProxyInstance record;
    auto error = BindProxyInstance(request, &record);
    ASSERT_FALSE(error) << error->body;
    EXPECT_EQ(record.BindPort, c.bind_port);
    EXPECT_EQ(record.Name, c.name);
  }
}

// Unlike in XML, numbers in forms are not trimmed, so " 1" is refused. Escapes are decoded before
// the number is parsed, which is why "%2B" is reported as "+". A bad escape in the query string
// fails the request even when the body is well formed.
TEST(BindTest, FormFailures) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* query;
    // Stands for a failure met while the multipart body was being split. A text here becomes the
    // body of the 400 answer unchanged; an empty one means there was no failure.
    const char* multipart_error;
    const char* message;
  };
  const char* kUrl = "application/x-www-form-urlencoded";
  const char* kMultipart = "multipart/form-data; boundary=bb";
  const Case cases[] = {
      {kUrl, "BindPort=12x", "", "", "parsing \"12x\": invalid syntax"},
      {kUrl, "BindPort= 1", "", "", "parsing \" 1\": invalid syntax"},
      {kUrl, "BindPort=0x10", "", "", "parsing \"0x10\": invalid syntax"},
      {kUrl, "BindPort=%2B", "", "", "parsing \"+\": invalid syntax"},
      {kUrl, "UpstreamPort=9223372036854775808", "", "",
       "parsing \"9223372036854775808\": value out of range"},
      // Fields are checked in record order.
      {kUrl, "UpstreamPort=x&BindPort=y", "", "", "parsing \"y\": invalid syntax"},
      {kUrl, "Name=%zz", "", "", "invalid URL escape \"%zz\""},
      {kUrl, "Name=a", "x=%4", "", "invalid URL escape \"%4\""},
      {kMultipart, "", "BindPort=q", "", "parsing \"q\": invalid syntax"},
      {kMultipart, "", "", "multipart: malformed body", "multipart: malformed body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " ? " + c.query);
    http::Request request = Post(c.content_type, c.body, c.query);
    request.multipart_error = c.multipart_error;
    ProxyInstance record;
    auto error = BindProxyInstance(request, &record);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, 400);
    EXPECT_EQ(error->body, c.message);
  }
  // The query string only counts for forms.
  ProxyInstance record;
  // The escape "%zz" would fail a form, so success here shows that the query string is not even
  // decoded for JSON.
  EXPECT_FALSE(BindProxyInstance(Post("application/json", "{}", "x=%zz&BindPort=1"), &record));
  EXPECT_EQ(record.BindPort, 0);
}

TEST(RecordFieldsTest, ParsesDecimalIntegers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The two longest accepted texts are the exact limits of int64_t, and the rows after them go one
  // step beyond each. A sign and leading zeros are allowed, but a sign needs a digit after it, and
  // the digits must be ASCII.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+42", true, 42},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1_000", false, 0},
      {"1e3", false, 0},
      {"١", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no row expects, so a result of 0 must have been written by the
    // parser.
    int64_t value = -1;
    Status status = ParseDecimalInt64(c.text, &value);
    EXPECT_EQ(status.ok(), c.ok) << status.message();
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  int64_t value = 0;
  // The offending text is quoted with its own quote mark and newline escaped, which keeps the
  // message on one line.
  EXPECT_EQ(ParseDecimalInt64("a\"b\n", &value).message(), "parsing \"a\\\"b\\n\": invalid syntax");
}

}  // namespace
}  // namespace zelvar::api
