/*
 * Runs a PprofServer inside the test process and checks over loopback HTTP what it answers for the
 * index, command line, symbols, CPU profile and heap. The Pprof fixture starts a new server and
 * client for each test, while the CPU profiler behind the servers is one per process. The tests of
 * long profiles therefore watch ProfilerGetCurrentState directly, wait until a request has
 * switched the profiler on, and check that it is off again at the end. The heap test needs an
 * allocator setting read at start-up, so it runs this binary a second time with that setting.
 */
#include "entry/pprof_server.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "entry/listen_port.h"
#include "support/process.h"
#include "support/tcp_client.h"

namespace brisklet::entry {
namespace {

class Pprof : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so tests running side by side don't collide; port()
    // then gives the client the real one.
    ASSERT_TRUE(server_.Start("127.0.0.1", 0).ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    client_->set_read_timeout(60, 0);
  }

  httplib::Result Get(const std::string& path) { return client_->Get(path.c_str()); }

  PprofServer server_;
  // Declared after server_, so it is destroyed first and its connection is gone before the server
  // is.
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Pprof, IndexListsTheProfiles) {
  for (const char* path : {"/debug/pprof/", "/debug/pprof"}) {
    auto r = Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    for (const char* name : {"profile", "heap", "cmdline", "symbol"}) EXPECT_NE(r->body.find(name), std::string::npos);
  }
}

TEST_F(Pprof, CmdlineIsArgumentsSeparatedByNul) {
  // The server runs in this process, so the command line it reports has to be the test's own.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string want = ss.str();
  want.pop_back();  // the kernel's terminating NUL
  auto r = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, want);
}

TEST_F(Pprof, SymbolLooksUpAddresses) {
  auto probe = Get("/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  char own[32], lib[32];
  std::snprintf(own, sizeof own, "%p", reinterpret_cast<void*>(&ParseEnvPort));
  std::snprintf(lib, sizeof lib, "%p", reinterpret_cast<void*>(&ProfilerStart));
  // Four entries joined by '+': a known function, an address inside no symbol, text that is not a
  // number, and a second known function. Finding the last one proves that the two bad entries
  // before it don't end the lookup.
  std::string body = std::string(own) + "+0x1+zz+" + lib;
  auto r = client_->Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("num_symbols: 1\n", 0), 0u) << r->body;
  // The opening parenthesis requires a demangled C++ name with its parameters. ProfilerStart has C
  // linkage, so there the line ends right after the name.
  EXPECT_NE(r->body.find(std::string(own) + " brisklet::entry::ParseEnvPort("), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(std::string(lib) + " ProfilerStart\n"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("0x1 "), std::string::npos) << r->body;

  auto viaQuery = Get(std::string("/debug/pprof/symbol?") + lib);
  ASSERT_TRUE(viaQuery);
  EXPECT_NE(viaQuery->body.find(" ProfilerStart\n"), std::string::npos) << viaQuery->body;
}

// Keeps a core busy so the CPU profile has samples.
class Burner {
 public:
  // The thread starts in the initializer list and reads stop_ at once. That works because stop_ is
  // declared before t_ and so is initialized first; swapping the two members would break it.
  Burner()
      : t_([this] {
          volatile uint64_t x = 0;
          while (!stop_.load()) x = x * 6364136223846793005ULL + 1;
        }) {}
  ~Burner() {
    // Must come before the join, which would otherwise wait for a loop that never ends.
    stop_.store(true);
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST_F(Pprof, CpuProfileInGperftoolsFormat) {
  Burner burn;
  auto r = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_NE(r->get_header_value("Content-Disposition").find("profile"), std::string::npos);
  // Header: count 0, 3 header words, version 0, sampling period (µs), padding 0.
  ASSERT_GT(r->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied rather than cast, because the body is a char buffer with no promise of alignment for
  // uintptr_t.
  std::memcpy(words, r->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  // The memory map the profile ends with lets pprof find the binaries.
  EXPECT_NE(r->body.find("r-xp"), std::string::npos);
}

TEST_F(Pprof, OneCpuProfileAtATimeAndStopEndsIt) {
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    Get("/debug/pprof/profile?seconds=120");
    firstDone = true;
  });
  ProfilerState state{};
  // Polls until the first request has the profiler running. firstDone ends the loop if that
  // request returns early, for example with an error, so the test fails instead of hanging.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ProfilerGetCurrentState(&state);
  } while (!state.enabled && !firstDone);
  if (!state.enabled) {
    // FAIL returns from the test, and destroying a std::thread that is still joinable terminates
    // the process, so the join comes first.
    first.join();
    FAIL() << "the first profile request ended without profiling";
  }
  // A client of its own, since client_ is still occupied by the first request in the other thread.
  httplib::Client second("127.0.0.1", server_.port());
  auto r = second.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("already"), std::string::npos) << r->body;
  server_.Stop();  // must not wait out the 120 seconds
  first.join();
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
}

// The profiler is process-wide: a profile nobody will read must not hold it.
TEST_F(Pprof, ProfileEndsWhenItsClientHangsUp) {
  {
    // A raw connection in a block of its own: the request is sent, no answer is read, and leaving
    // the block is the hang-up under test.
    testsupport::TcpClient c(server_.port());
    ASSERT_TRUE(c.Send("GET /debug/pprof/profile?seconds=120 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ProfilerState state{};
    for (int i = 0; i < 500 && !state.enabled; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ProfilerGetCurrentState(&state);
    }
    ASSERT_TRUE(state.enabled);
  }
  ProfilerState state{};
  // Allows about 5 seconds (500 times 10 ms), far less than the 120 requested, so a profile that
  // merely ran its full length cannot pass.
  for (int i = 0; i < 500; ++i) {
    ProfilerGetCurrentState(&state);
    if (!state.enabled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(state.enabled) << "the profile runs on for nobody";
  // The ended request may still be on its way out for a moment.
  httplib::Result next = Get("/debug/pprof/profile?seconds=1");
  // Only a 409 is retried, for about 5 seconds of pauses; any other answer or a failed request
  // goes straight to the checks below.
  for (int i = 0; i < 50 && next && next->status == 409; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    next = Get("/debug/pprof/profile?seconds=1");
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
}

TEST_F(Pprof, BadProfileLengthsAreRefused) {
  // Covers both sides of the range (0 and 3601), a negative, a fraction, a number too large for 64
  // bits, and digits followed by a unit, which must not be read as 10.
  for (const char* seconds : {"-5", "0", "abc", "1.5", "", "3601", "99999999999999999999", "10s"}) {
    auto r = Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(r) << seconds;
    EXPECT_EQ(r->status, 400) << seconds;
    EXPECT_NE(r->body.find("from 1 to 3600"), std::string::npos) << seconds << ": " << r->body;
  }
  // A refusal has to come before the profiler is started, so it must still be off after all of
  // these requests.
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
}

struct Unavailable {
  std::string path;
  int status;
  std::string mentions;
};
// Found by GoogleTest through argument-dependent lookup; a failing case is then shown by its path
// instead of as raw bytes.
void PrintTo(const Unavailable& c, std::ostream* os) { *os << c.path; }

class PprofUnavailable : public Pprof, public testing::WithParamInterface<Unavailable> {};

TEST_P(PprofUnavailable, ClearAnswer) {
  auto r = Get(GetParam().path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_NE(r->body.find(GetParam().mentions), std::string::npos) << r->body;
}

// Known profiles that cannot be served answer 501, an unknown name 404. The two trace rows look
// for different parts of the answer: that trace is missing, and the CPU profile it points to.
INSTANTIATE_TEST_SUITE_P(Entry, PprofUnavailable,
                         testing::Values(Unavailable{"/debug/pprof/trace", 501, "trace not available"},
                                         Unavailable{"/debug/pprof/trace?seconds=1", 501, "CPU profile"},
                                         Unavailable{"/debug/pprof/goroutine", 501, "goroutine profile not available"},
                                         Unavailable{"/debug/pprof/allocs", 501, "not available"},
                                         Unavailable{"/debug/pprof/block", 501, "not available"},
                                         Unavailable{"/debug/pprof/mutex", 501, "not available"},
                                         Unavailable{"/debug/pprof/threadcreate", 501, "not available"},
                                         Unavailable{"/debug/pprof/nonsense", 404, "Unknown profile"}));

#if BRISKLET_HAVE_TCMALLOC

TEST_F(Pprof, HeapWithoutSamplingExplainsHowToEnableIt) {
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER")) GTEST_SKIP() << "sampling is on in this run";
  auto r = Get("/debug/pprof/heap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 501);
  EXPECT_NE(r->body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos) << r->body;
}

// Sampling is fixed when tcmalloc starts, so the check runs in a copy of this test binary started
// with sampling on.
TEST_F(Pprof, HeapSampleWhenSamplingIsOn) {
  // Set only by the parent's Run call below. It selects the checking branch and keeps the child
  // from starting yet another copy.
  if (std::getenv("BRISKLET_HEAP_SAMPLING_CHILD")) {
    std::vector<std::unique_ptr<char[]>> keep;
    // 2000 blocks of 64 KiB are 131,072,000 bytes, about 250 times the sampling interval of
    // 524288, so samples are practically certain. keep holds the blocks so that they are still
    // live when the heap is read.
    for (int i = 0; i < 2000; ++i) keep.emplace_back(new char[64 * 1024]);
    auto r = Get("/debug/pprof/heap");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.rfind("heap profile:", 0), 0u) << r->body.substr(0, 200);
    EXPECT_NE(r->body.find("@ heap_v2/524288"), std::string::npos);
    EXPECT_NE(r->body.find("MAPPED_LIBRARIES"), std::string::npos);
    auto growth = Get("/debug/pprof/growth");
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->status, 200);
    return;
  }
  auto self = testsupport::Run(
      {{"/proc/self/exe", "--gtest_filter=Pprof.HeapSampleWhenSamplingIsOn"},
       {{"TCMALLOC_SAMPLE_PARAMETER", "524288"}, {"BRISKLET_HEAP_SAMPLING_CHILD", "1"}},
       {},
       "",
       false});
  EXPECT_EQ(self.status, 0) << self.out << self.err;
  // The exit status alone is not enough: a filter that matches no test can also end with 0.
  EXPECT_NE(self.out.find("[  PASSED  ] 1 test"), std::string::npos) << self.out;
}

#endif

TEST(PprofBind, PortTakenIsAnError) {
  PprofServer first;
  ASSERT_TRUE(first.Start("127.0.0.1", 0).ok());
  PprofServer second;
  // Asks for the port the first server still holds, so the bind must fail, and the error text has
  // to name the address.
  auto err = second.Start("127.0.0.1", first.port());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << err.Text();
}

}  // namespace
}  // namespace brisklet::entry
