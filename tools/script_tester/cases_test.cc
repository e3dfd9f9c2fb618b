// brisklet-script-tester --cases on cases files: what passes, how a mismatch reads, what a bad
// cases file reports, --update, --junit and the fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_reader.h"
#include "capture/pcap_writer.h"
#include "support/process.h"

namespace brisklet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program and returns its exit status and output. The program path is made absolute
// because the working directory changes to the source tree, where a relative build directory would
// no longer resolve. That directory also lets tests pass paths such as examples/instance.json as
// they stand.
testsupport::RunResult Tester(std::vector<std::string> args) {
  testsupport::Process::Options o;
  o.argv = {std::filesystem::absolute(testsupport::BuildDir() + "/tools/brisklet-script-tester").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = testsupport::SourceDir();
  return testsupport::Run(o);
}

// A file that cannot be opened yields an empty string rather than a failure, so a missing file
// shows up in the expectation that follows the call.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The path must be absolute since the cases files that name it lie in temporary directories, and a
// relative `script` is looked up beside the cases file: who.js below is found there although the
// tester runs in the source tree.
std::string Example(const std::string& name) {
  return std::filesystem::absolute(testsupport::SourceDir() + "/examples/" + name).lexically_normal().string();
}

// A cases file on the example parser and devices, its cases after the header.
std::string ExampleCases(const std::string& cases) {
  return "# decoder cases\nscript: " + Example("parser.js") + "\ninstance: " + Example("instance.json") +
         "\nnow: 2024-05-01T12:00:00Z\ncases:\n" + cases;
}

// Each changed expectation fails the case and names where, what was expected and what came.
TEST(ScriptTesterCases, MismatchShowsPathExpectedAndActual) {
  // `expectation` is YAML pasted into the one case of the file, `report` the text that must then
  // appear. The datagram is the same in all rows: 0x00d7 is 215 and 0x01e0 is 480, which come out
  // as 21.5 and 48.
  struct Row {
    std::string expectation;
    std::string report;
  };
  // The rows cover both directions of a mismatch: a value that differs, something observed that
  // the expectation lacks (humidity in `fields`, a record against an empty list), and something
  // expected that did not come (a log line, an error).
  const Row rows[] = {
      {"points:\n      - {values: {temperature: 21.4, humidity: 48}}",
       "case \"c\": points[0].values.temperature\n    expected: 21.4\n    actual:   21.5"},
      {"points:\n      - {fields: {temperature: 21.5}}",
       "case \"c\": points[0].fields.humidity\n    expected: (absent)\n    actual:   48"},
      {"published:\n      - {topic: data/default/sensors/dev-002}",
       "case \"c\": published[0].topic\n    expected: \"data/default/sensors/dev-002\"\n    actual:   "
       "\"data/default/sensors/dev-001\""},
      {"published:\n      - {message: {time: 1}}",
       "case \"c\": published[0].message.time\n    expected: 1\n    actual:   1714564800000"},
      {"records: []", "case \"c\": records[0]\n    expected: (absent)\n    actual:   {\"id\":\"sensor-1\""},
      {"log:\n      - {regex: 'sensor \\d+ offline'}",
       "case \"c\": log[0]\n    expected: a line matching /sensor \\d+ offline/\n    actual:   no line"},
      {"error: no such device",
       "case \"c\": error\n    expected: an error containing \"no such device\"\n    actual:   none"},
      {"ok: false", "case \"c\": ok\n    expected: false\n    actual:   true"},
  };
  for (const Row& row : rows) {
    testsupport::TempDir dir;
    // The expectation starts at four spaces, the level of `name` and `data`, so it becomes a key
    // of the case. Rows with a list therefore bring six spaces for their second line; with fewer
    // than four the file would no longer parse as meant.
    std::string file =
        dir.Write("c.yaml", ExampleCases("  - name: c\n    data: 01 00d7 01e0\n    " + row.expectation + "\n"));
    auto r = Tester({"--cases", file});
    // A mismatch gives status 1, which keeps it apart from the 2 of a cases file that cannot be
    // read.
    EXPECT_EQ(r.status, 1) << row.expectation << "\n" << r.out << r.err;
    // The line shown is where the case begins, not where the failing expectation stands: 6, right
    // after the five header lines.
    EXPECT_THAT(r.out, HasSubstr("FAIL case \"c\" (" + file + ":6)")) << row.expectation;
    EXPECT_THAT(r.out, HasSubstr(row.report)) << row.expectation << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("0 passed, 1 failed"));
  }
}

// Keys are the file's; a mistake names the file and line rather than going unchecked.
TEST(ScriptTesterCases, BadCasesFileNamesTheLine) {
  // `error` starts with the colon and line number, since the test puts the path of the file in
  // front of it.
  struct Row {
    std::string cases;
    std::string error;
  };
  const Row rows[] = {
      {"  - name: c\n    data: '01'\n    point: []\n", ":8: unknown key \"point\" in case \"c\""},
      {"  - name: c\n    data: '01'\n    points:\n      - device: dev-001\n        vaules: {}\n",
       ":10: unknown key \"vaules\" in an element of \"points\""},
      {"  - pcap: dump.pcap\n    packet: 3\n", ":6: \"pcap\": "},
      {"  - pcap: dump.pcap\n    packet: -3\n", ":7: \"packet\" must be a packet number from 1"},
      {"  - name: c\n    data: 01\n    log: [{regex: '(('}]\n", ":8: \"regex\" is not a regular expression"},
      {"  - name: c\n    data: 01\n    now: yesterday\n", ":8: \"now\": not a time: \"yesterday\""},
      {"  - name: c\n    file: missing.bin\n", ":7: \"file\": "},
      {"  - name: c\n    data: 01\n    base64: AQ==\n",
       ":6: case \"c\" needs exactly one of data (hex), base64, file or pcap"},
      {"  - name: c\n    data: 01\n  points: []\n", ":8: not YAML: "},
  };
  {
    testsupport::TempDir dir;
    std::string file = dir.Write("c.yaml", "# no script\ncases:\n  - data: '01'\n");
    auto r = Tester({"--cases", file});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ERROR " + file + ":2: no script: give \"script\""));
  }
  for (const Row& row : rows) {
    testsupport::TempDir dir;
    std::string file = dir.Write("c.yaml", ExampleCases(row.cases));
    auto r = Tester({"--cases", file});
    // Status 2 also shows that the fault was found while loading: a case that ran and failed would
    // have given 1.
    EXPECT_EQ(r.status, 2) << row.cases << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("ERROR " + file + row.error)) << row.cases;
  }
}

// A case may take its datagram from a capture a site brought (pcap or pcapng), by packet number,
// with the sender the capture recorded.
TEST(ScriptTesterCases, DatagramFromACaptureByPacketNumber) {
  testsupport::TempDir dir;
  const std::string pcap = dir.path() + "/site.pcap";
  {
    // The block ends the writer's life before the tester opens the capture, and Close is checked
    // so that a failed write is not mistaken for a reading fault.
    auto w = capture::PcapWriter::Create(pcap);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    capture::IpAddr from, to;
    const uint8_t a[] = {192, 0, 2, 7};
    std::copy(std::begin(a), std::end(a), from.bytes);
    // The two payloads differ in their first byte and the two packets in their source port. The
    // script below turns both into its record, so a mix-up of payload or sender changes the
    // points.
    const std::vector<uint8_t> one = {0x01, 0x00, 0xd7, 0x01, 0xe0}, two = {0x02, 0xff, 0xe0, 0x03, 0x2d};
    ASSERT_EQ((*w)->Write(from, 5000, to, 60000, 1'000'000'000, one), capture::PcapWriter::Outcome::kWritten);
    ASSERT_EQ((*w)->Write(from, 5001, to, 60000, 2'000'000'000, two), capture::PcapWriter::Outcome::kWritten);
    ASSERT_FALSE((*w)->Close());
  }
  // The record carries the evidence: for packet 2, data[0] is 2 and gives sensor-2, shown as
  // dev-002, and port 5001 less 5000 gives temperature 1. Had the default sender with port 50000
  // been used, the temperature would be 45000.
  dir.Write("who.js",
            "function handler(client, data) {"
            "  return [{id: 'sensor-' + data[0], values: {temperature: client.port - 5000, humidity: 1}}];"
            "}");
  std::string file = dir.Write("c.yaml", "script: who.js\ninstance: " + Example("instance.json") +
                                             "\ncases:\n"
                                             "  - {name: second, pcap: site.pcap, packet: 2,"
                                             " points: [{device: dev-002, values: {temperature: 1, humidity: 1}}]}\n"
                                             "  - {name: first, pcap: site.pcap, points: [{device: dev-001}]}\n"
                                             "  - {name: none, pcap: site.pcap, packet: 9}\n");
  auto r = Tester({"--cases", file});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(":6: no UDP datagram at packet 9 of " + pcap + " (it holds 2 packets)"));
  // The same cases without the bad one. The second packet is used before the first, so the order
  // of cases need not follow the capture, and the case without `packet` gets packet 1.
  std::string good = dir.Write("good.yaml", "script: who.js\ninstance: " + Example("instance.json") +
                                                "\ncases:\n"
                                                "  - {name: second, pcap: site.pcap, packet: 2,"
                                                " points: [{device: dev-002, values: {temperature: 1, humidity: 1}}]}\n"
                                                "  - {name: first, pcap: site.pcap, points: [{device: dev-001}]}\n");
  r = Tester({"--cases", good});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 passed, 0 failed"));
}

// Cases share one VM in order, as datagrams do in the driver; a fresh case starts anew.
TEST(ScriptTesterCases, CasesShareTheVmUnlessFresh) {
  testsupport::TempDir dir;
  // The global `n` lives as long as the VM, so the temperature tells how many datagrams that VM
  // has handled, and the record's time tells which clock the script saw.
  dir.Write("count.js", R"JS(
    var n = 0;
    function handler(client, data) {
      n++;
      return [{id: 'sensor-1', time: Date.now(), values: {temperature: n, humidity: 1}}];
    })JS");
  // The first case sees n = 1 at the file's clock of 1000. The second runs in the same VM, so n =
  // 2, and its own `now` replaces the clock with 2000. The third would see n = 3 if `fresh` had no
  // effect; in a new VM it sees 1 again.
  std::string file = dir.Write(
      "c.yaml",
      "script: count.js\ninstance: " + Example("instance.json") +
          "\nnow: 1000\ncases:\n"
          "  - {name: first, data: '01', records: [{values: {temperature: 1, humidity: 1}, time: 1000}]}\n"
          "  - {name: second, data: '01', now: 2000, records: [{values: {temperature: 2, humidity: 1}, time: 2000}]}\n"
          "  - {name: fresh, fresh: true, data: '01', records: [{values: {temperature: 1, humidity: 1}}]}\n");
  auto r = Tester({"--cases", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("3 passed, 0 failed"));
}

// --update writes what came of each case; the file then passes as it stands, and keeps its
// opening comment, its keys in order and the expectations that held.
TEST(ScriptTesterCases, UpdatedFileReadsBackAndPasses) {
  testsupport::TempDir dir;
  // One case for each thing an update can meet: an expectation that is wrong (20 against 21.5), a
  // case without expectations that must gain them, and one whose expectation holds and must
  // survive.
  std::string file =
      dir.Write("c.yaml", ExampleCases("  - name: changed\n    data: 01 00d7 01e0\n"
                                       "    points: [{values: {temperature: 20, humidity: 48}}]\n"
                                       "  - name: unchecked\n    sender: 192.0.2.7:5000\n    base64: AgXcAeA=\n"
                                       "  - name: kept\n    data: '09'\n    log: [{regex: 'ignoring a datagram'}]\n"));
  auto before = Tester({"--cases", file, "--update"});
  // The status tells how the cases did against the expectations as they were before the rewrite,
  // so a successful update still ends with 1 here.
  EXPECT_EQ(before.status, 1) << before.out << before.err;
  EXPECT_THAT(before.out, HasSubstr("updated " + file));
  std::string updated = Slurp(file);
  // Searching with rfind from position 0 is a prefix test: the comment must be the very first text
  // of the file, with `script` directly after it.
  EXPECT_EQ(updated.rfind("# decoder cases\nscript: ", 0), 0u) << updated;
  // The first case's datagram reads 21.5, so this value shows that the case without expectations
  // was filled in.
  EXPECT_THAT(updated, HasSubstr("temperature: 85"));
  // The expectation is kept in meaning and in its flow layout, but the quotes change from single
  // to double, so the text is not compared byte for byte.
  EXPECT_THAT(updated, HasSubstr("log: [{regex: \"ignoring a datagram\"}]"));
  auto after = Tester({"--cases", file});
  EXPECT_EQ(after.status, 0) << updated << after.out << after.err;
  EXPECT_THAT(after.out, HasSubstr("3 passed, 0 failed"));
  // Without a fixed clock the messages' time is left out: the file still passes on the next run.
  std::string unclocked =
      dir.Write("u.yaml", "script: " + Example("parser.js") + "\ninstance: " + Example("instance.json") +
                              "\ncases:\n  - data: 01 00d7 01e0\n");
  EXPECT_EQ(Tester({"--cases", unclocked, "--update"}).status, 0);
  EXPECT_THAT(Slurp(unclocked), Not(HasSubstr("1714564800000")));
  // This run happens at a later real time. Had the update stored a message time, the comparison
  // with the new one would fail here.
  auto again = Tester({"--cases", unclocked});
  EXPECT_EQ(again.status, 0) << Slurp(unclocked) << again.out;
}

// --junit writes a JUnit report that an XML parser reads: a test case per case, a failure per
// failing one, and an error for a file that could not run.
TEST(ScriptTesterCases, JunitReportIsXml) {
  testsupport::TempDir dir;
  // The first name contains the characters XML must escape, so an unescaped one would break the
  // parser below or change the name it prints.
  std::string file = dir.Write("c.yaml", ExampleCases("  - name: 'a <b> & \"c\"'\n    data: 01 00d7 01e0\n"
                                                      "    points: [{values: {temperature: 1, humidity: 48}}]\n"
                                                      "  - name: ok\n    data: 01 00d7 01e0\n"));
  std::string broken = dir.Write("broken.yaml", "cases: 1\n");
  std::string xml = dir.path() + "/junit.xml";
  // Two files follow one --cases flag. The first has a failed case, the second cannot be loaded,
  // and the status for the bad file, 2, takes precedence over the 1 for failed cases.
  auto r = Tester({"--cases", file, broken, "--junit", xml});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  testsupport::Process::Options py;
  py.argv = {testsupport::FindProgram({"python3"}), "-c",
             "import sys, xml.etree.ElementTree as E\n"
             "r = E.parse(sys.argv[1]).getroot()\n"
             "print(r.tag, r.get('tests'), r.get('failures'), r.get('errors'))\n"
             "for c in r.iter('testcase'):\n"
             "  print(c.get('name'), [x.tag for x in c])\n",
             xml};
  auto parsed = testsupport::Run(py);
  ASSERT_EQ(parsed.status, 0) << parsed.err << Slurp(xml);
  // The count of 3 is the two cases plus an entry named "(cases file)" that stands for the file
  // that could not be loaded. That entry counts as an error, not as a failure.
  EXPECT_EQ(parsed.out,
            "testsuites 3 1 1\n"
            "a <b> & \"c\" ['failure']\n"
            "ok []\n"
            "(cases file) ['error']\n");
}

// With --now, two runs print the same bytes: the script's clock and the messages' time are fixed.
TEST(ScriptTesterCases, FixedClockMakesRunsIdentical) {
  testsupport::TempDir dir;
  std::string script = dir.Write("clock.js", R"JS(
    function handler(client, data) {
      logger.Info('at', new Date().toISOString(), moment().valueOf());
      return [{id: 'sensor-1', values: {temperature: Date.now() % 50, humidity: 1}},
              {id: 'sensor-2', time: Date.now() + 1, values: {temperature: 2, humidity: 3}}];
    })JS");
  // 20:00:00.250 at +08:00 is 12:00:00.250 UTC, or 1714564800250 ms. The odd quarter second and
  // the offset show that neither milliseconds nor the zone are dropped.
  std::vector<std::string> args = {
      "--instance", "examples/instance.json",       "--script", script, "--hex", "01", "--json",
      "--now",      "2024-05-01T20:00:00.250+08:00"};
  auto a = Tester(args);
  auto b = Tester(args);
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  // The whole output is compared, so any value taken from the real clock would make the two runs
  // differ.
  EXPECT_EQ(a.out, b.out);
  EXPECT_THAT(a.out, HasSubstr("at 2024-05-01T12:00:00.250Z 1714564800250"));
  // The first record has no time of its own and gets the fixed clock; the second asks for one
  // millisecond more, and that must not be overwritten.
  EXPECT_THAT(a.out, HasSubstr(R"("time":1714564800250,)"));
  EXPECT_THAT(a.out, HasSubstr(R"("time":1714564800251,)"));
}

// An element of the --json "datagrams" is a case as it stands, in a JSON cases file too.
TEST(ScriptTesterCases, DatagramFromJsonReportIsACase) {
  auto r = Tester(
      {"--instance", "examples/instance.json", "--frames", "examples/frames.txt", "--json", "--now", "1714564800000"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc);
  // No script is given, neither here nor in the run above, so both rely on the parseHandler in the
  // instance file. The clock is repeated because the reported messages contain times made with it.
  json::Doc cases = {{"instance", Example("instance.json")}, {"now", 1714564800000}, {"cases", (*doc)["datagrams"]}};
  testsupport::TempDir dir;
  std::string file = dir.Write("c.json", cases.dump(2));
  auto run = Tester({"--cases", file});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A case taken from the report is named by its datagram's origin, here the file and the number
  // of the frame, counted from 1.
  EXPECT_THAT(run.out, HasSubstr("ok   case \"examples/frames.txt 2\""));
  EXPECT_THAT(run.out, HasSubstr("3 passed, 0 failed"));
}

}  // namespace
}  // namespace brisklet
