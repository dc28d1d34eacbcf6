// Key material from a file: one definition, or a definition document of
// one, serves as it is (the other fields ignored), keys match as a definition's do, and what cannot
// be key material is refused with a reason, a FIFO without waiting on it.
// A file every user may read is accepted with a warning.
#include "peer/keys_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace zelvar::peer {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test writes its inputs into a temporary directory, passes the path to ReadKeysFile and
// checks the status, the fields and the warning it hands back. The accepted and refused inputs sit
// in tables of cases, while the last test rewrites the mode of a single file. Messages are
// compared whole, so rewording one in the reader means changing it here too.
TEST(KeysFileTest, TakesTheKeyFieldsOfADefinition) {
  const struct {
    const char* what;
    std::string json;
    // Compared as a vector, so order counts as well as content. Names are expected in their
    // canonical spelling: AESKEY "first" followed by aeskey "second" must give the single entry
    // aesKey "second", ahead of aesIV.
    Fields fields;
  } cases[] = {
      {"a definition file as it is",
       R"({"bindPort":7000,"upstreamAddress":"10.0.0.1","upstreamPort":7001,"name":"room",
           "aesKey":"K","aesIV":"I","crcKey":"C","crcMagic":"M","udprandkey":"R",
           "vexloHeartbeatInterval":5000,"allowSources":["10.0.0.0/8"]})",
       {{"aesKey", "K"}, {"aesIV", "I"}, {"crcKey", "C"}, {"crcMagic", "M"}, {"udprandkey", "R"}}},
      {"a definition document of one definition",
       R"({"proxyConfigs":[{"bindPort":7000,"aesKey":"K","aesIV":"I","crcMagic":"M"}]})",
       {{"aesKey", "K"}, {"aesIV", "I"}, {"crcMagic", "M"}}},
      {"keys in any letter case, a later one winning",
       R"({"AESKEY":"first","aesIV":"I","aeskey":"second","CrcMagic":"M"})",
       {{"aesKey", "second"}, {"aesIV", "I"}, {"crcMagic", "M"}}},
      {"no key field", R"({"name":"x"})", {}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("keys.json", c.json);
    // Set explicitly because the mode a new file gets depends on the umask; a world-readable one
    // would bring a warning and fail the last check.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Fields fields;
    std::string warning;
    const Status st = ReadKeysFile(path, &fields, &warning);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(warning, "");
  }
}

TEST(KeysFileTest, RefusesWhatCannotBeKeyMaterial) {
  testing::TempDir dir;
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    // The number case expects the key as the file spells it, "AesKey", whereas the document key is
    // reported as "proxyConfigs" even when written "ProxyConfigs".
    std::string error;
  } cases[] = {
      {dir.path() + "/absent", "open: no such file or directory"},
      {dir.path(), "not a regular file"},
      {fifo, "not a regular file"},
      {dir.Write("big", std::string(kMaxKeysFileBytes + 1, ' ')), "larger than 1048576 bytes"},
      {dir.Write("text", "aesKey=K"), "syntax error at offset 0: Invalid value."},
      {dir.Write("list", R"([{"aesKey":"K"}])"), "not a JSON object"},
      {dir.Write("number", R"({"aesIV":"I","AesKey":12})"), "\"AesKey\" must be a text"},
      {dir.Write("two", R"({"proxyConfigs":[{"aesKey":"K"},{"aesKey":"L"}]})"),
       "\"proxyConfigs\" must hold exactly one definition"},
      {dir.Write("none", R"({"ProxyConfigs":[]})"),
       "\"proxyConfigs\" must hold exactly one definition"},
  };
  for (const auto& c : cases) {
    Fields fields;
    std::string warning;
    const Status st = ReadKeysFile(c.path, &fields, &warning);
    EXPECT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.message(), c.error) << c.path;
  }
}

TEST(KeysFileTest, WarnsOnlyWhenEveryUserMayReadTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Write("keys.json", R"({"aesKey":"K"})");
  // 0640 adds only group access and must stay silent; 0604 shows that the bit for others alone is
  // enough.
  for (const mode_t mode : {0600, 0640, 0644, 0604}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    Fields fields;
    std::string warning;
    ASSERT_TRUE(ReadKeysFile(path, &fields, &warning).ok());
    if ((mode & S_IROTH) == 0) {
      EXPECT_EQ(warning, "") << std::oct << mode;
    } else {
      // Four octal digits with a leading zero, so mode 0644 is expected as "0644".
      char octal[16];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      EXPECT_EQ(warning, "--keys-file " + path + " can be read by every user (mode " + octal +
                             "); make it readable by its owner only (chmod 600)");
    }
  }
}

}  // namespace
}  // namespace zelvar::peer
