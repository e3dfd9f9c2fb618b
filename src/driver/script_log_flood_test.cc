// A flood of datagrams whose script logs: the log file stays bounded, what was left out is
// counted and summed up; datagrams whose handler returns no records are counted.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/log_limit.h"
#include "common/logger.h"
#include "common/process_metrics.h"
#include "driver/datagram_pipeline.h"
#include "driver/device_mgr.h"
#include "driver/shared_store/store.h"
#include "script/engine/program.h"
#include "support/process.h"
#include "support/recording_app.h"

namespace brisklet::driver {
namespace {

std::shared_ptr<const script::engine::Program> Compile(const std::string& source) {
  auto p = script::engine::Program::Compile(source, "parser");
  EXPECT_TRUE(p) << p.error().Text();
  return *p;
}

const UdpAddr kSender{"192.0.2.7", 5000, "192.0.2.7:5000"};

TEST(ScriptLogFlood, ThirtyThousandBadDatagramsWriteABoundedLogFile) {
  testsupport::TempDir dir;
  logger::Config cfg;
  cfg.format = "text";
  cfg.output = "file";
  cfg.outputFile = dir.path() + "/brisklet.log";
  const logger::Logger saved = logger::Default();
  logger::SetDefault(logger::Logger(logger::NewRecordHandler(cfg), {}, logger::NewLevelVar(logger::kLevelInfo)));

  const double suppressedBefore = metrics::ScriptLogLinesSuppressed().Value();
  constexpr int kDatagrams = 30000;
  {
    testsupport::RecordingApp app;
    const sdk::GroupId group;
    DatagramPipeline pipeline(app, group, std::make_shared<DeviceMgr>(), shared_store::New(),
                              Compile("function handler(client, data) {\n"
                                      "  logger.Warn('bad frame from', client.remoteAddr, data);\n"
                                      "  console.error('length', data.length);\n"
                                      "  throw new Error('bad frame');\n"
                                      "}"),
                              {});
    pipeline.SetRepeatLimit(logger::NewRepeatLimiter(cfg));  // 5 lines per cause and minute
    const uint8_t datagram[] = {1, 2, 3};
    for (int i = 0; i < kDatagrams; ++i) pipeline.Handle(kSender, datagram);
    pipeline.FlushSuppressed(true);
  }
  logger::SetDefault(saved);

  std::ifstream in(cfg.outputFile);
  std::string line;
  size_t lines = 0;
  size_t summaries = 0;
  size_t scriptSummaries = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line.find("已省略 29995 条同类日志") != std::string::npos) ++summaries;
    // The script's summaries name the call site.
    if (line.find("logger.Warn at parser:2:10") != std::string::npos) ++scriptSummaries;
    if (line.find("console.error at parser:3:") != std::string::npos) ++scriptSummaries;
  }
  // Per cause (the pipeline's two warnings, logger.Warn, console.error): five lines and one summary.
  EXPECT_EQ(lines, 24u);
  EXPECT_EQ(summaries, 4u);
  EXPECT_EQ(scriptSummaries, 2u);
  EXPECT_EQ(metrics::ScriptLogLinesSuppressed().Value() - suppressedBefore, 2 * (kDatagrams - 5));
}

TEST(DatagramsEmpty, ResultsWithNoRecordsAreCounted) {
  testsupport::RecordingApp app;
  const sdk::GroupId group;
  DatagramPipeline pipeline(app, group, std::make_shared<DeviceMgr>(), shared_store::New(),
                            Compile("var answers = [[], undefined, null, 7, [{id: 'x', values: {a: 1}}]];\n"
                                    "function handler(client, data) { return answers[data[0]]; }"),
                            {});
  const double before = metrics::DatagramsEmpty().Value();
  for (uint8_t i = 0; i < 5; ++i) {
    const uint8_t datagram[] = {i};
    pipeline.Handle(kSender, datagram);
  }
  // [], undefined and null; not the number (not records) nor the record of no device.
  EXPECT_EQ(metrics::DatagramsEmpty().Value() - before, 3);
}

}  // namespace
}  // namespace brisklet::driver
