// The benchmark tools against each other on loopback: the load generator's
// matching, loss accounting and client coverage must be right, or every
// figure built on them is wrong.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"

namespace zelvar::testing {
namespace {

using namespace std::chrono_literals;

std::string Tool(const std::string& name) { return BinDir() + "/" + name; }

// Starts an echo on a free loopback port and returns its address.
std::string StartEcho(std::unique_ptr<Process>* echo, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {Tool("zelvar-echo"), "--listen", "127.0.0.1:0",
                                   "--lifetime", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  *echo = std::make_unique<Process>(argv);
  auto line = (*echo)->WaitForLineContaining("listening ", 10s);
  if (!line) return "";
  return line->substr(line->find(' ') + 1);
}

struct LoadResult {
  int status = -1;
  rapidjson::Document json;
  std::string err;
};

LoadResult Load(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {Tool("zelvar-loadgen")};
  for (const std::string& a : args) argv.push_back(a);
  RunResult r = Run(argv, 30s);
  LoadResult out;
  out.status = r.status;
  out.err = r.err;
  out.json.Parse(r.out.c_str());
  return out;
}

uint64_t U(const rapidjson::Document& d, const char* key) { return d[key].GetUint64(); }

// One thread and several: the clients split between the generator's
// threads and the echo's sockets, and the counts of all threads add up.
// Clients that share sockets (of 5, the last one of 2) get their own answers.
TEST(LoadGenTest, EveryDatagramAnsweredByEchoIsMatchedAndTimed) {
  struct Case {
    const char* loadgen_threads;
    const char* echo_threads;
    const char* per_socket;
  };
  for (const Case& c : {Case{"1", "1", "1"}, Case{"4", "3", "1"}, Case{"1", "2", "5"},
                        Case{"2", "2", "5"}}) {
    SCOPED_TRACE(std::string(c.loadgen_threads) + " threads, per socket " + c.per_socket);
    std::unique_ptr<Process> echo;
    std::string addr = StartEcho(&echo, {"--threads", c.echo_threads});
    ASSERT_FALSE(addr.empty());
    const std::string pid = "echo:" + std::to_string(echo->pid());
    LoadResult r = Load({"--target", addr, "--clients", "17", "--threads", c.loadgen_threads,
                         "--window", "4", "--size", "200", "--warmup", "0.3", "--duration",
                         "0.7", "--timeout", "2000", "--require-all", "--pid", pid, "--sources",
                         std::string(c.per_socket) == "1" ? "1" : "17", "--clients-per-socket",
                         c.per_socket});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.json.IsObject()) << r.err;
    const auto& d = r.json;
    EXPECT_EQ(d["threads"].GetInt64(), std::stol(c.loadgen_threads));
    EXPECT_GT(U(d, "round_trips"), 100u);
    EXPECT_EQ(U(d, "lost"), 0u);
    EXPECT_EQ(U(d, "bad"), 0u);
    EXPECT_EQ(U(d, "late"), 0u);
    EXPECT_EQ(U(d, "clients_answered"), 17u);
    EXPECT_EQ(U(d, "clients_answered_window"), 17u);
    EXPECT_GT(d["p50_us"].GetDouble(), 0.0);
    EXPECT_LE(d["p50_us"].GetDouble(), d["p99_us"].GetDouble());
    EXPECT_LE(d["p99_us"].GetDouble(), d["p999_us"].GetDouble());
    // Round trips per second agree with the count over the window.
    EXPECT_NEAR(d["rtt_per_s"].GetDouble() * d["duration_s"].GetDouble(),
                static_cast<double>(U(d, "round_trips")), 1.0);
    // The generator's busiest thread used no more CPU than the whole generator.
    // The whole is read from /proc in clock ticks (10 ms) and over a window a
    // little apart from the threads' own, so over 0.7 s it may read a few
    // hundredths low.
    EXPECT_GT(d["loadgen_thread_util_max"].GetDouble(), 0.0);
    EXPECT_LE(d["loadgen_thread_util_max"].GetDouble(), d["loadgen_cpu_util"].GetDouble() + 0.05);
    const auto& proc = d["procs"]["echo"];
    EXPECT_TRUE(proc["ok"].GetBool());
    EXPECT_EQ(proc["processes"].GetInt64(), 1);
    EXPECT_EQ(proc["threads"].GetInt64(), std::stol(c.echo_threads));
    EXPECT_GT(proc["rss_kib"].GetInt64(), 0);
    EXPECT_GE(proc["hwm_kib"].GetInt64(), proc["rss_kib"].GetInt64());
  }
}

// A relay of several processes is watched as one: the samples of every
// --pid of a name are summed.
TEST(LoadGenTest, ProcessesOfOneNameAreSummed) {
  std::unique_ptr<Process> echo;
  std::string addr = StartEcho(&echo, {"--threads", "2"});
  ASSERT_FALSE(addr.empty());
  const std::string pid = std::to_string(echo->pid());
  LoadResult r = Load({"--target", addr, "--clients", "2", "--warmup", "0", "--duration", "0.3",
                       "--pid", "relay:" + pid, "--pid", "relay:" + pid, "--pid", "one:" + pid});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.json.IsObject()) << r.err;
  const auto& relay = r.json["procs"]["relay"];
  const auto& one = r.json["procs"]["one"];
  EXPECT_EQ(relay["processes"].GetInt64(), 2);
  EXPECT_EQ(relay["threads"].GetInt64(), 2 * one["threads"].GetInt64());
  EXPECT_EQ(relay["rss_kib"].GetInt64(), 2 * one["rss_kib"].GetInt64());
}

// A relay that spreads its clients by source address sees as many
// addresses as --sources asks for, each client keeping its own address and
// port; clients that share a socket share its port.
TEST(LoadGenTest, ClientsSpreadOverSourceAddresses) {
  struct Case {
    const char* sources;
    const char* per_socket;
    std::set<std::string> addresses;
    size_t ports;
  };
  const std::set<std::string> six = {"127.1.0.1", "127.1.0.2", "127.1.0.3",
                                     "127.1.0.4", "127.1.0.5", "127.1.0.6"};
  for (const Case& c : {Case{"3", "1", {"127.1.0.1", "127.1.0.2", "127.1.0.3"}, 6},
                        Case{"6", "3", six, 2}, Case{"6", "2", six, 4}}) {
    SCOPED_TRACE(std::string(c.sources) + " sources, per socket " + c.per_socket);
    UdpSocket target;
    Process load({Tool("zelvar-loadgen"), "--target",
                  "127.0.0.1:" + std::to_string(target.port()), "--clients", "6", "--sources",
                  c.sources, "--clients-per-socket", c.per_socket, "--threads", "2", "--warmup",
                  "0", "--duration", "0.5", "--timeout", "20"});
    std::set<std::string> addresses;
    std::set<uint16_t> ports;
    std::set<std::pair<std::string, uint16_t>> clients;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clients.size() < 6 && std::chrono::steady_clock::now() < deadline) {
      if (auto d = target.Receive(100ms)) {
        addresses.insert(d->from_ip);
        ports.insert(d->from_port);
        clients.insert({d->from_ip, d->from_port});
      }
    }
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(clients.size(), 6u);
    EXPECT_EQ(ports.size(), c.ports);
    EXPECT_EQ(load.Wait(10s), std::optional<int>(0));
  }
}

// The echo's count of the sources it heard, over its sockets: each client
// once however many datagrams it sent, whichever socket took it.
TEST(LoadGenTest, EchoCountsEachSourceOnce) {
  std::unique_ptr<Process> echo;
  std::string addr =
      StartEcho(&echo, {"--count-sources", "--threads", "2", "--lifetime", "2"});
  ASSERT_FALSE(addr.empty());
  LoadResult r = Load({"--target", addr, "--clients", "6", "--sources", "3", "--threads", "2",
                       "--warmup", "0", "--duration", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GT(U(r.json, "round_trips"), 60u);
  ASSERT_EQ(echo->Wait(10s), std::optional<int>(0));
  rapidjson::Document heard;
  for (const std::string& line : echo->StdoutLines()) {
    if (line.rfind("{", 0) == 0) heard.Parse(line.c_str());
  }
  ASSERT_TRUE(heard.IsObject());
  EXPECT_EQ(U(heard, "sources"), 6u);
  EXPECT_GE(U(heard, "received"), U(r.json, "round_trips"));
}

TEST(LoadGenTest, LostDatagramsAreCountedAndReplacedWithoutStallingClients) {
  std::unique_ptr<Process> echo;
  std::string addr = StartEcho(&echo, {"--drop-every", "10"});
  ASSERT_FALSE(addr.empty());
  LoadResult r = Load({"--target", addr, "--clients", "3", "--window", "2", "--size", "64",
                       "--warmup", "0.2", "--duration", "1", "--timeout", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.json.IsObject()) << r.err;
  const auto& d = r.json;
  const double lost = static_cast<double>(U(d, "lost"));
  const double sent = static_cast<double>(U(d, "sent"));
  // Every tenth datagram is dropped; with 50 ms timeouts each client still
  // completes many round trips in the window (a slow answer on a loaded
  // machine may add a loss, hence the margin above one tenth).
  EXPECT_GT(lost, 0.0);
  EXPECT_GT(lost / sent, 0.05);
  EXPECT_LT(lost / sent, 0.25);
  EXPECT_GT(U(d, "round_trips"), 5 * U(d, "lost"));
  EXPECT_EQ(U(d, "clients_answered_window"), 3u);
  EXPECT_EQ(U(d, "bad"), 0u);
}

TEST(LoadGenTest, SilentTargetLosesEverythingAndFailsRequireAll) {
  // Bind a socket and keep it silent: nothing answers, nothing is refused.
  std::unique_ptr<Process> echo;
  std::string addr = StartEcho(&echo, {"--drop-every", "1"});
  ASSERT_FALSE(addr.empty());
  LoadResult r = Load({"--target", addr, "--clients", "4", "--window", "2", "--warmup", "0",
                       "--duration", "0.3", "--timeout", "50", "--require-all"});
  EXPECT_EQ(r.status, 3) << r.err;
  ASSERT_TRUE(r.json.IsObject()) << r.err;
  EXPECT_EQ(U(r.json, "round_trips"), 0u);
  EXPECT_GT(U(r.json, "sent"), 8u);  // lost datagrams were replaced
  EXPECT_EQ(U(r.json, "lost"), U(r.json, "sent"));
  EXPECT_EQ(U(r.json, "clients_answered"), 0u);
}

// Open loop: clients keep their schedule whatever comes back, so the count
// sent follows from the rate alone, and every datagram the echo drops is
// lost (none is replaced). Sends gathered into rounds (--min-sleep) keep
// the schedule's count too. Each client's longest wait between answers is
// at least the period (the mean wait), and two periods where an answer
// was dropped.
TEST(LoadGenTest, OpenLoopSendsOnScheduleAndCountsEveryDrop) {
  struct Case {
    const char* drop_every;
    const char* min_sleep_us;
    double min_loss, max_loss;
    const char* per_socket = "1";
  };
  for (const Case& c : {Case{"0", "0", 0.0, 0.0}, Case{"10", "0", 0.07, 0.13},
                        Case{"0", "2000", 0.0, 0.0}, Case{"10", "0", 0.07, 0.13, "4"}}) {
    SCOPED_TRACE(std::string(c.drop_every) + " " + c.min_sleep_us + " " + c.per_socket);
    std::unique_ptr<Process> echo;
    std::string addr = StartEcho(&echo, {"--drop-every", c.drop_every});
    ASSERT_FALSE(addr.empty());
    LoadResult r = Load({"--target", addr, "--clients", "8", "--rate", "200", "--size", "100",
                         "--warmup", "0.2", "--duration", "1", "--timeout", "2000",
                         "--min-sleep", c.min_sleep_us, "--gap-slot", "250", "--sources",
                         std::string(c.per_socket) == "1" ? "1" : "8", "--clients-per-socket",
                         c.per_socket});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.json.IsObject()) << r.err;
    const auto& d = r.json;
    EXPECT_DOUBLE_EQ(d["offered_per_s"].GetDouble(), 1600.0);
    const double expected = 1600.0 * d["duration_s"].GetDouble();
    const double sent = static_cast<double>(U(d, "sent"));
    EXPECT_NEAR(sent, expected, expected * 0.1);
    EXPECT_EQ(U(d, "sent"), U(d, "round_trips") + U(d, "lost"));
    EXPECT_GE(U(d, "lost") / sent, c.min_loss);
    EXPECT_LE(U(d, "lost") / sent, c.max_loss);
    EXPECT_EQ(U(d, "bad"), 0u);
    EXPECT_EQ(U(d, "clients_answered_window"), 8u);
    EXPECT_LE(d["lag_p50_us"].GetDouble(), d["lag_p99_us"].GetDouble());
    EXPECT_LE(d["lag_p99_us"].GetDouble(), d["lag_max_us"].GetDouble());
    constexpr double kPeriodMs = 1000.0 / 200;
    EXPECT_GE(d["gap_p50_ms"].GetDouble(), 0.9 * kPeriodMs);
    EXPECT_LE(d["gap_p50_ms"].GetDouble(), d["gap_p99_ms"].GetDouble());
    EXPECT_LE(d["gap_p99_ms"].GetDouble(), d["gap_p999_ms"].GetDouble());
    EXPECT_LE(d["gap_p999_ms"].GetDouble(), d["gap_max_ms"].GetDouble());
    if (c.max_loss > 0) {
      EXPECT_GE(d["gap_max_ms"].GetDouble(), 1.8 * kPeriodMs);
    }
    // The window's four slots each hold gaps of the same kind, none longer
    // than the window's longest.
    ASSERT_EQ(d["gap_slots"].Size(), 4u);
    for (const auto& slot : d["gap_slots"].GetArray()) {
      EXPECT_GE(slot["p50_ms"].GetDouble(), 0.9 * kPeriodMs);
      EXPECT_LE(slot["max_ms"].GetDouble(), d["gap_max_ms"].GetDouble() + 0.001);
    }
  }
}

TEST(LoadGenTest, RefusesTargetsOutsideLoopback) {
  for (const char* target : {"10.0.0.1:9", "192.168.1.1:9", "[2001:db8::1]:9", "localhost:9"}) {
    RunResult r = zelvar::testing::Run({Tool("zelvar-loadgen"), "--target", target, "--duration", "0.1"}, 10s);
    EXPECT_EQ(r.status, 2) << target;
    EXPECT_TRUE(r.out.empty()) << target;
  }
  RunResult echo = zelvar::testing::Run({Tool("zelvar-echo"), "--listen", "10.0.0.1:0", "--lifetime", "1"}, 10s);
  EXPECT_EQ(echo.status, 2);
}

TEST(LoadGenTest, RefusesThreadAndSourceCountsOutOfRange) {
  for (const char* threads : {"0", "65", "5"}) {  // 5 is more than the 4 clients
    RunResult r = zelvar::testing::Run({Tool("zelvar-loadgen"), "--target", "127.0.0.1:9",
                                        "--clients", "4", "--threads", threads}, 10s);
    EXPECT_EQ(r.status, 2) << threads;
  }
  struct Source {
    const char* target;
    const char* sources;
  };
  for (const Source& c : {Source{"127.0.0.1:9", "0"}, Source{"127.0.0.1:9", "60001"},
                          Source{"[::1]:9", "2"}}) {
    RunResult r = zelvar::testing::Run({Tool("zelvar-loadgen"), "--target", c.target,
                                        "--sources", c.sources, "--duration", "0.1"}, 10s);
    EXPECT_EQ(r.status, 2) << c.target << " " << c.sources;
  }
  // Clients of one socket need addresses of their own.
  for (const char* per_socket : {"0", "2", "1025"}) {
    RunResult r = zelvar::testing::Run({Tool("zelvar-loadgen"), "--target", "127.0.0.1:9",
                                        "--clients", "4", "--clients-per-socket", per_socket,
                                        "--duration", "0.1"}, 10s);
    EXPECT_EQ(r.status, 2) << per_socket;
  }
  for (const char* threads : {"0", "65"}) {
    RunResult r = zelvar::testing::Run({Tool("zelvar-echo"), "--listen", "127.0.0.1:0",
                                        "--threads", threads, "--lifetime", "1"}, 10s);
    EXPECT_EQ(r.status, 2) << threads;
  }
}

}  // namespace
}  // namespace zelvar::testing
