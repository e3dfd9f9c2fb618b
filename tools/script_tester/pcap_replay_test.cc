// Captures through the tools: brisklet-script-tester --pcap replays what a capture holds with the
// recorded senders, and a real tcpdump capture of what datagram-send sent replays to the same
// records as the bytes themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/pcap_reader.h"
#include "common/json_reader.h"
#include "support/pcap_frames.h"
#include "support/process.h"

namespace brisklet {
namespace {

using namespace testsupport::pcapframes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The path is made absolute because RunTool starts the tool with the source directory as its
// working directory, where a relative build path would no longer lead to the binary.
std::string Tool(const std::string& name) {
  return std::filesystem::absolute(testsupport::BuildDir() + "/tools/" + name).string();
}

testsupport::RunResult RunTool(const std::string& tool, std::vector<std::string> args) {
  testsupport::Process::Options o;
  o.argv = {Tool(tool)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = testsupport::SourceDir();
  return testsupport::Run(o);
}

// (origin, sender, records as JSON text) of each datagram of a --json report.
std::vector<std::string> Replayed(const testsupport::RunResult& r) {
  std::vector<std::string> out;
  auto doc = json::Parse(r.out);
  // Output that does not parse becomes a single element holding stdout and stderr, so the caller's
  // ElementsAre fails and prints what the tool really said.
  if (!doc) return {"not JSON: " + r.out + r.err};
  for (const json::Doc& d : (*doc)["datagrams"]) {
    // The records are compared as dumped text, so the expected strings must match its key order
    // and spacing exactly.
    out.push_back(d["origin"].get<std::string>() + " " + d["sender"].get<std::string>() + " " + d["records"].dump());
  }
  return out;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One record per datagram, with the sender in the id and the payload in the values, so a wrong
// sender and a wrong payload both show up. The script sets no table or time, which is why the
// expected records carry "" and 0.
constexpr const char* kEcho = R"JS(
  function handler(client, data) {
    return [{id: 'from ' + client.remoteAddr, values: {text: data.toString()}}];
  })JS";

TEST(PcapReplay, TesterRunsEachDatagramFromItsRecordedSender) {
  testsupport::TempDir dir;
  std::string script = dir.Write("echo.js", kEcho);
  // The middle frame goes to port 53 and must be left out by --port 47001. Packet numbers still
  // count it, so the second datagram kept is reported as packet 3.
  std::vector<Frame> frames = {
      {Sll2(Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("first")))), 1},
      {Sll2(Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 53, B("other port")))), 2},
      {Sll2(Ipv6("2001:db8::7", "2001:db8::1", Udp(5001, 47001, B("second")), {60}))}};
  // The same frames go through both file formats and must give the same report, apart from the
  // file name in each origin.
  for (const auto& [name, content] : {std::pair("site.pcap", PcapFile(276, frames)),
                                      std::pair("site.pcapng", PcapngFile(276, frames))}) {
    std::string file = dir.Write(name, content);
    auto r = RunTool("brisklet-script-tester", {"--script", script, "--pcap", file, "--port", "47001", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(Replayed(r),
                ElementsAre(file + " packet 1 192.0.2.7:5000 "
                                   R"([{"id":"from 192.0.2.7:5000","table":"","time":0,"values":{"text":"first"}}])",
                            file + " packet 3 [2001:db8::7]:5001 "
                                   R"([{"id":"from [2001:db8::7]:5001","table":"","time":0,"values":{"text":"second"}}])"));
  }
}

TEST(PcapReplay, TesterRefusesCapturesItCannotRead) {
  testsupport::TempDir dir;
  std::string script = dir.Write("echo.js", kEcho);
  std::string whole = PcapFile(101, {{Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("one")))},
                                     {Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("two")))}});
  // Losing the last two bytes damages only the second packet, so the error has to name packet 2
  // and not the file as a whole.
  std::string cut = dir.Write("cut.pcap", whole.substr(0, whole.size() - 2));
  auto r = RunTool("brisklet-script-tester", {"--script", script, "--pcap", cut});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(cut + ": packet 2: truncated dump file"));
  std::string other = dir.Write("other.pcap", whole);
  r = RunTool("brisklet-script-tester", {"--script", script, "--pcap", other, "--port", "9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(other + ": no UDP datagram to port 9"));
  // The hex input is fine by itself; the run is refused because --port has no capture to select
  // from.
  r = RunTool("brisklet-script-tester", {"--script", script, "--hex", "01", "--port", "9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--port picks the datagrams of a --pcap capture"));
}

// datagram-send replays a capture's datagrams to the port it is told, in order, those recorded to
// --port only.
TEST(PcapReplay, DatagramSendSendsACapturesPayloads) {
  // The receiver is bound before the tool starts, so what is sent waits in the socket's buffer
  // until the recv loop below reads it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The address was bound with port 0, which lets the kernel pick a free port; this call reads
  // back the one it chose.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // A datagram that never arrives ends recv after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  testsupport::TempDir dir;
  std::string file = dir.Write("site.pcap", PcapFile(1, {{Ethernet(Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("one")))), 1},
                                                      {Ethernet(Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 53, B("dns")))), 2},
                                                      {Ethernet(Ipv4("192.0.2.8", "192.0.2.1", Udp(5000, 47001, B("two")))), 3}}));
  // Here --port selects by the recorded destination port, while --to-port is where the payloads
  // are really sent.
  auto r = RunTool("datagram-send", {"--pcap", file, "--port", "47001", "--to-port", std::to_string(ntohs(a.sin_port)),
                                     "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  char buf[64];
  // Two reads are enough to notice a broken filter: if the port 53 datagram were sent too, the
  // result would be "one", "dns" instead of "one", "two".
  for (int i = 0; i < 2; ++i) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Leaving the loop rather than the test keeps the close below, and the final matcher then
    // shows what did arrive.
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_THAT(got, ElementsAre("one", "two"));
}

std::string Tcpdump() {
  for (const char* p : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// What datagram-send sends, captured by tcpdump on loopback (as -i lo writes it, Ethernet, and as
// -i any does, Linux cooked), replays through the tester to the records the bytes give directly.
TEST(PcapReplay, TcpdumpCaptureOfDatagramSendReplaysToTheSameRecords) {
  const std::string tcpdump = Tcpdump();
  if (tcpdump.empty()) GTEST_SKIP() << "tcpdump is not installed";
  testsupport::TempDir dir;
  std::string script = dir.Write("echo.js", kEcho);
  // The second payload has a zero byte and 0xff, which is never valid in UTF-8, so the comparison
  // also covers data that is not text.
  const std::vector<std::string> hex = {"68656c6c6f", "00ff10", "776f726c64"};
  auto direct = RunTool("brisklet-script-tester", {"--script", script, "--json", "--hex", hex[0], "--hex", hex[1], "--hex",
                                               hex[2]});
  ASSERT_EQ(direct.status, 0) << direct.err;
  // -i lo writes Ethernet frames, -i any Linux cooked ones; over IPv6 the sender is [::1]:port.
  for (const auto& [interface, host, senderPrefix] :
       {std::tuple("lo", "127.0.0.1", "127.0.0.1:"), std::tuple("any", "127.0.0.1", "127.0.0.1:"),
        std::tuple("lo", "::1", "[::1]:")}) {
    SCOPED_TRACE(std::string(interface) + " " + host);
    // Each round takes its own port, which keeps the tcpdump filter to this round's datagrams and
    // goes into the file name, since "lo" is used twice.
    const int port = testsupport::FreeUdpPort();
    const std::string file = dir.path() + "/" + interface + "-" + std::to_string(port) + ".pcap";
    testsupport::Process::Options o;
    o.argv = {tcpdump, "-i", interface, "-U", "-n", "-w", file, "udp", "port", std::to_string(port)};
    testsupport::Process dump(o);
    // Datagrams sent before tcpdump has opened the interface would be missing from the file, so
    // nothing is sent until it announces that it is listening.
    if (!dump.WaitForOutput("listening on", std::chrono::seconds(10))) {
      // The skip returns from the whole test, so the remaining interfaces are not tried.
      GTEST_SKIP() << "tcpdump cannot capture here (no capture rights?): " << dump.Stderr();
    }
    auto sent = RunTool("datagram-send", {"--host", host, "--port", std::to_string(port), "--rate", "0", "--quiet", "--hex", hex[0],
                                      "--hex", hex[1], "--hex", hex[2]});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // -U writes each packet as it comes; wait (bounded) until all three are in the file.
    for (int i = 0; i < 100; ++i) {
      // A failed read is simply tried again, as the file may still be incomplete. A hundred tries
      // 50 ms apart give about five seconds; running out is not an error here but shows up in the
      // size check below.
      auto got = capture::ReadCapture(file, {.port = static_cast<uint16_t>(port)});
      if (got && got->size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dump.Stop(2);
    auto r = RunTool("brisklet-script-tester", {"--script", script, "--json", "--pcap", file, "--port",
                                            std::to_string(port)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = json::Parse(r.out);
    auto want = json::Parse(direct.out);
    ASSERT_TRUE(doc && want);
    const json::Doc& got = (*doc)["datagrams"];
    const json::Doc& expected = (*want)["datagrams"];
    // The sizes must agree before the loop, which uses one index for both arrays.
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string sender = got[i]["sender"].get<std::string>();
      // The sending port is not fixed by the test, so only the address part is checked.
      EXPECT_THAT(sender, ::testing::StartsWith(senderPrefix));
      // The records are the direct ones with the recorded sender in place of --from's.
      std::string records = expected[i]["records"].dump();
      records.replace(records.find("127.0.0.1:50000"), 15, sender);
      EXPECT_EQ(got[i]["records"].dump(), records);
      EXPECT_EQ(got[i]["data"], expected[i]["data"]);
    }
  }
}

}  // namespace
}  // namespace brisklet
