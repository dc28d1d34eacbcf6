// What the upgrade sends of the definitions directory: however many ports
// it owns, every record fits one message and the ports come back whole.
#include "cmd/upgrade.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvar::cmd {
namespace {

TEST(UpgradeDirectoryRecords, AnyNumberOfPortsFitsTheMessages) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{2000}, size_t{2001}, size_t{60000}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<int64_t, proxy::DefinitionDigest>> owned;
    for (size_t i = 0; i < count; ++i) {
      proxy::DefinitionDigest d;
      d.bytes[0] = static_cast<uint8_t>(i);
      d.bytes[31] = static_cast<uint8_t>(i >> 8);
      owned.emplace_back(static_cast<int64_t>(1 + i), d);
    }
    upgrade::MessageBuilder builder;
    for (const upgrade::Record& r : DirectoryRecords(owned)) ASSERT_TRUE(builder.Add(r).ok());
    std::vector<upgrade::Record> back;
    for (const upgrade::Message& m : builder.Finish()) ASSERT_TRUE(upgrade::Decode(m, &back).ok());
    std::vector<upgrade::DirectoryPort> ports;
    for (const upgrade::Record& r : back) {
      const auto& d = std::get<upgrade::DirectoryState>(r);
      ports.insert(ports.end(), d.ports.begin(), d.ports.end());
    }
    ASSERT_EQ(ports.size(), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(ports[i].port, owned[i].first);
      ASSERT_EQ(ports[i].digest, owned[i].second.bytes);
    }
  }
}

}  // namespace
}  // namespace zelvar::cmd
