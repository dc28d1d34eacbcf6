// The JSON form of a ProxyInstance in the API: decoding request bodies (key
// matching, null, trailing content, the exact texts and offsets of every
// failure) and writing responses.
#include <gtest/gtest.h>

#include <string>

#include "json/proxy_instance_decoder.h"
#include "json/proxy_instance_writer.h"

namespace zelvar::json {
namespace {

using proxy::ProxyInstance;

// Sets all twelve fields, each to a value that differs from the others and from the zero or empty
// default. A key that is dropped or lands in another field therefore shows up when a record is
// compared with this one. The negative ClientTimeout covers the sign.
ProxyInstance Sample() {
  ProxyInstance r;
  r.BindPort = 5000;
  r.ClientTimeout = -5;
  r.UpstreamAddress = "h";
  r.UpstreamPort = 6000;
  r.Name = "n";
  r.ResolveTTL = 7;
  r.AesKey = "k";
  r.AesIV = "iv";
  r.CrcKey = "ck";
  r.CrcMagic = "cm";
  r.Udprandkey = "u";
  r.VexloHeartbeatInterval = 9;
  return r;
}

// Every body is decoded into a fresh default record and the whole record is compared, so a field
// the body does not name must keep its default. The wanted records are built up front, field by
// field.
TEST(JsonBindingTest, FillsTheRecord) {
  struct Case {
    std::string body;
    ProxyInstance want;
  };
  ProxyInstance nested_only;
  nested_only.Name = "n";
  ProxyInstance escaped;
  escaped.Name = std::string("a<\n\"\\/\xc3\xa9\xf0\x9f\x98\x80") + '\0' + "z";
  ProxyInstance extremes;
  // Both ends of the 64-bit range must arrive exactly; one step beyond either end is a type error
  // in the failure table below. The -0 given for clientTimeout counts as an integer and yields 0.
  extremes.BindPort = INT64_MIN;
  extremes.UpstreamPort = INT64_MAX;
  extremes.ClientTimeout = 0;
  // Keys match whatever their case: BINDPORT fills BindPort and UDPRANDKEY fills Udprandkey.
  ProxyInstance folded;
  folded.BindPort = 1;
  folded.UpstreamAddress = "x";
  folded.Udprandkey = "u";
  ProxyInstance surrogates;
  surrogates.Name = "\xef\xbf\xbd" "A" "\xef\xbf\xbd" "\xef\xbf\xbd" "\xf0\x90\x80\x80";
  // A repeated key overwrites the earlier value, also when the two spellings differ in case: name
  // goes from "a" to "b", and bindPort 1 is replaced by BindPort 2.
  ProxyInstance later;
  later.Name = "b";
  later.BindPort = 2;
  const Case cases[] = {
      {R"({"bindPort":5000,"clientTimeout":-5,"upstreamAddress":"h","upstreamPort":6000,)"
       R"("name":"n","resolveTTL":7,"aesKey":"k","aesIV":"iv","crcKey":"ck","crcMagic":"cm",)"
       R"("udprandkey":"u","vexloHeartbeatInterval":9})",
       Sample()},
      {" \n\t{ \"BINDPORT\" : 1 , \"UpstreamAddress\":\"x\",\"UDPRANDKEY\":\"u\"} ", folded},
      {R"({"name":"a","bindPort":1,"name":"b","BindPort":2})", later},
      // Unknown keys are skipped with whatever they hold, nested keys included.
      {R"({"x":{"bindPort":1,"y":[1,{"z":"w"},[[]]]},"name":"n","w":[true,null,-1.5e3,1e400]})",
       nested_only},
      {R"({"name":"a\u003c\n\"\\\/\u00e9\ud83d\ude00\u0000z"})", escaped},
      // UTF-16 surrogates outside a pair become U+FFFD.
      {R"({"name":"\ud800\u0041\udc00\ud800\ud800\udc00"})", surrogates},
      {R"({"bindPort":-9223372036854775808,"upstreamPort":9223372036854775807,)"
       R"("clientTimeout":-0})",
       extremes},
      // Only the first value counts; what follows it is not read.
      {R"({"name":"n"} trailing {{{ garbage)", nested_only},
      {R"({"name":"n"}{"bindPort":2})", nested_only},
      {"null", ProxyInstance{}},
      {"{}", ProxyInstance{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProxyInstance record;
    Status status = DecodeProxyInstance(c.body, &record);
    // A failed decode ends the whole test, not just this case; the trace names the body.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(record, c.want) << ProxyInstanceJson(record);
  }
}

// The record starts out filled, because on a default record a null that reset the field would look
// the same as one that left it alone.
TEST(JsonBindingTest, NullLeavesFieldsAsTheyAre) {
  ProxyInstance record = Sample();
  ASSERT_TRUE(DecodeProxyInstance(R"({"bindPort":null,"name":null,"aesKey":null})", &record).ok());
  EXPECT_EQ(record, Sample());
}

// Offsets count bytes from the start of the body. A syntax error's offset includes the offending
// byte: in {"a" 1} the 1 is the sixth byte, so 6. A type error's offset is the number of bytes up
// to the end of the value: {"bindPort": takes 12 and "5000" with its quotes 6, so 18. A type error
// is reported only if the value is otherwise well formed and complete; of several, the first is
// kept.
TEST(JsonBindingTest, ReportsFailuresWithTheirOffsets) {
  struct Case {
    // A std::string and not a char pointer, since some bodies hold a NUL byte. Those are built
    // with an explicit length, 10 and 3, which must be adjusted whenever the text changes.
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      // No value at all, or a value cut short.
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"bindPort":1)", "unexpected EOF"},
      {R"({"bindPort":1,)", "unexpected EOF"},
      {R"({"name":"ab)", "unexpected EOF"},
      {R"({"name":"a\)", "unexpected EOF"},
      {R"({"name":"\u12)", "unexpected EOF"},
      {R"({"name":"\ud800)", "unexpected EOF"},
      {R"({"a":[1,{"b":)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {R"({"a":1.)", "unexpected EOF"},

      // Values of the wrong kind: the offset is just after the value, or
      // just after the opening bracket.
      {R"({"bindPort":"5000"})", "unmarshal type error: expected=int, got=string, offset=18"},
      {R"({"bindPort":1.5})", "unmarshal type error: expected=int, got=number 1.5, offset=15"},
      {R"({"bindPort":1e3})", "unmarshal type error: expected=int, got=number 1e3, offset=15"},
      {R"({"upstreamPort":9223372036854775808})",
       "unmarshal type error: expected=int, got=number 9223372036854775808, offset=35"},
      {R"({"bindPort":-9223372036854775809})",
       "unmarshal type error: expected=int, got=number -9223372036854775809, offset=32"},
      {R"({"bindPort":1e400})", "unmarshal type error: expected=int, got=number 1e400, offset=17"},
      {R"({"bindPort":true})", "unmarshal type error: expected=int, got=bool, offset=16"},
      {R"({"bindPort":[1,2]})", "unmarshal type error: expected=int, got=array, offset=13"},
      {R"({"bindPort": {"a":1}})", "unmarshal type error: expected=int, got=object, offset=14"},
      {R"({"name":5})", "unmarshal type error: expected=string, got=number, offset=9"},
      {R"({"name":false})", "unmarshal type error: expected=string, got=bool, offset=13"},
      {R"({"aesKey":["a"]})", "unmarshal type error: expected=string, got=array, offset=11"},
      {"[]", "unmarshal type error: expected=proxy.ProxyInstance, got=array, offset=1"},
      {R"("text")", "unmarshal type error: expected=proxy.ProxyInstance, got=string, offset=6"},
      {" 12 ", "unmarshal type error: expected=proxy.ProxyInstance, got=number, offset=3"},
      {"1x", "unmarshal type error: expected=proxy.ProxyInstance, got=number, offset=1"},
      {"true", "unmarshal type error: expected=proxy.ProxyInstance, got=bool, offset=4"},
      // The first one counts, and content after the value does not matter.
      {R"({"name":1,"bindPort":"x"})",
       "unmarshal type error: expected=string, got=number, offset=9"},
      {R"({"bindPort":"x"} {)", "unmarshal type error: expected=int, got=string, offset=15"},

      // Malformed JSON wins over a type error before it.
      {R"({"bindPort":"x",})",
       "syntax error: offset=17, error=invalid character '}' looking for beginning of object "
       "key string"},
      {R"({"bindPort":"x",)", "unexpected EOF"},
      {R"({"bindPort":})",
       "syntax error: offset=13, error=invalid character '}' looking for beginning of value"},
      {R"({bindPort:1})",
       "syntax error: offset=2, error=invalid character 'b' looking for beginning of object key "
       "string"},
      {R"({"a" 1})", "syntax error: offset=6, error=invalid character '1' after object key"},
      {R"({"a":1 "b":2})",
       "syntax error: offset=8, error=invalid character '\"' after object key:value pair"},
      {R"({"a":01})",
       "syntax error: offset=7, error=invalid character '1' after object key:value pair"},
      {"[1 2]", "syntax error: offset=4, error=invalid character '2' after array element"},
      {R"({"a":tru})",
       "syntax error: offset=9, error=invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nul1})",
       "syntax error: offset=9, error=invalid character '1' in literal null (expecting 'l')"},
      {R"({"a":-x})", "syntax error: offset=7, error=invalid character 'x' in numeric literal"},
      {R"({"a":1.})",
       "syntax error: offset=8, error=invalid character '}' after decimal point in numeric "
       "literal"},
      {R"({"a":1e+})",
       "syntax error: offset=9, error=invalid character '}' in exponent of numeric literal"},
      {R"({"a":"\x"})", "syntax error: offset=8, error=invalid character 'x' in string escape code"},
      {R"({"a":"\\\'"})",
       "syntax error: offset=10, error=invalid character '\\'' in string escape code"},
      {R"({"a":"\u12g4"})",
       "syntax error: offset=11, error=invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ty\"}", "syntax error: offset=8, error=invalid character '\\t' in string literal"},
      {std::string("{\"a\":\"x\0\"}", 10),
       "syntax error: offset=8, error=invalid character '\\x00' in string literal"},
      {std::string("\0{}", 3),
       "syntax error: offset=1, error=invalid character '\\x00' looking for beginning of value"},
      {"x", "syntax error: offset=1, error=invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}",
       "syntax error: offset=1, error=invalid character '\\xef' looking for beginning of value"},
      {R"({"name":"\ud800\uzz"})",
       "syntax error: offset=18, error=invalid character 'z' in \\u hexadecimal character escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProxyInstance record;
    Status status = DecodeProxyInstance(c.body, &record);
    EXPECT_FALSE(status.ok());
    // The text is compared in full, so rewording a message in the decoder means changing this
    // table too. Mismatches do not stop the loop, and the remaining cases still run.
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(JsonBindingTest, DeepNestingIsNoProblem) {
  // The 200000 nested arrays sit under an unknown key, so they exercise the skipping of values; a
  // decoder that recursed once per level could run out of stack here. The name after them shows
  // that decoding picks up again at the right place.
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') +
                           ",\"name\":\"n\"}";
  ProxyInstance record;
  ASSERT_TRUE(DecodeProxyInstance(deep, &record).ok());
  EXPECT_EQ(record.Name, "n");
  // An array at the top level is a type error when it is closed, but here the input ends first,
  // and the cut takes precedence.
  EXPECT_EQ(DecodeProxyInstance(std::string(200000, '['), &record).message(), "unexpected EOF");
}

TEST(JsonResponseTest, WritesAllTwelveKeysCompactly) {
  // Zero and empty fields are written too, none is left out. The comparison is on the text, so it
  // also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(ProxyInstanceJson(ProxyInstance{}),
            R"({"bindPort":0,"clientTimeout":0,"upstreamAddress":"","upstreamPort":0,"name":"",)"
            R"("resolveTTL":0,"aesKey":"","aesIV":"","crcKey":"","crcMagic":"","udprandkey":"",)"
            R"("vexloHeartbeatInterval":0})");
  ProxyInstance r = Sample();
  r.Name = "<b>&\"\\\n\x01\xff\xc3\xa9";
  // The +, / and = of base64 text must come out unescaped.
  r.AesKey = "AAEC+/8=";
  r.BindPort = INT64_MIN;
  r.VexloHeartbeatInterval = -1;
  EXPECT_EQ(ProxyInstanceJson(r),
            R"({"bindPort":-9223372036854775808,"clientTimeout":-5,"upstreamAddress":"h",)"
            R"("upstreamPort":6000,"name":"\u003cb\u003e\u0026\"\\\n\u0001\ufffd)"
            "\xc3\xa9"
            R"(","resolveTTL":7,"aesKey":"AAEC+/8=","aesIV":"iv","crcKey":"ck","crcMagic":"cm",)"
            R"("udprandkey":"u","vexloHeartbeatInterval":-1})");
}

TEST(JsonResponseTest, ReadsBackWhatItWrites) {
  ProxyInstance r = Sample();
  r.Name = std::string("tab\t nul") + '\0' + " <&> \xe2\x82\xac \"q\" \\";
  ProxyInstance back;
  ASSERT_TRUE(DecodeProxyInstance(ProxyInstanceJson(r), &back).ok());
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace zelvar::json
