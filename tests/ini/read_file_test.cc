// Reading the file behind a store: files that must count as unreadable
// without blocking or loading unbounded data.
#include "ini/read_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "ini/store.h"
#include "support/process.h"

namespace zelvar::ini {
namespace {

using zelvar::testing::TempDir;

TEST(ReadFileTest, ReadsWholeFile) {
  TempDir dir;
  std::string content(20000, 'x');  // more than one read call
  content += "\nend";
  std::string path = dir.Write("f", content);
  std::string out;
  ASSERT_TRUE(ReadFile(path, content.size(), &out).ok());
  EXPECT_EQ(out, content);
}

TEST(ReadFileTest, RefusesUnreadableFiles) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening must not wait
  std::string big = dir.Write("big", std::string(101, 'x'));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir.path() + "/missing", "cannot open file: No such file or directory"},
      {dir.path(), "not a regular file"},
      {fifo, "not a regular file"},
      {big, "file is larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    std::string out;
    Status st = ReadFile(c.path, 100, &out);
    EXPECT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.message(), c.want) << c.path;
  }
}

TEST(ReadFileTest, StoreLoadsFileAndKeepsValuesWhenItVanishes) {
  TempDir dir;
  std::string path = dir.Write("env", "roomId=1\n");
  Store store;
  ASSERT_TRUE(store.LoadFile(path).ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(store.LoadFile(path).ok());
  EXPECT_EQ(store.Get("roomId"), "1");
}

}  // namespace
}  // namespace zelvar::ini
