// DatagramObserver: what a pipeline tells those who watch it, datagram by datagram (the device
// view, the live taps; what arrives before the pipeline is arrival_observer.h's).
//
// Threads: every call comes on the pipeline's thread (the script thread), inside the data path: an
// observer does a few stores, or hands a copy to a bounded queue without waiting, never more.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "driver/parse_result.h"
#include "driver/udp_addr.h"
#include "sdk/entity/entities.h"

namespace brisklet::driver {

// One log record a datagram caused, as the device view and the script tester show it.
struct LogLine {
  logger::Level level = logger::Level::Info;
  std::string module;  // "数据处理", "数据处理脚本", "写数据点值", ... or empty
  std::string key;     // the table id the publishing step binds, or empty
  std::string msg;
};

// What became of one datagram. The pipeline owns it and reuses its vectors from one datagram to
// the next; an observer may swap them for vectors of its own (the device view keeps them so,
// without a copy), leaving the pipeline storage to reuse.
struct DatagramOutcome {
  std::chrono::system_clock::time_point time;  // when the pipeline took it
  const UdpAddr* sender = nullptr;
  std::span<const uint8_t> data;
  std::vector<ParseResult> records;   // what the handler returned
  std::vector<entity::Point> points;  // what the records became
  std::vector<bool> written;          // per point: whether WritePoints took it
  std::vector<LogLine> log;           // the records logged meanwhile, at most kMaxLines
  size_t moreLines = 0;               // records beyond kMaxLines, not kept
  common::Error error;                // why the datagram was dropped, if it was

  // Lines kept per datagram and bytes kept of one line: a script that logs in a loop costs no more.
  static constexpr size_t kMaxLines = 16;
  static constexpr size_t kMaxLineBytes = 1024;

  // Whether the datagram failed: dropped, or a point WritePoints refused.
  bool failed() const;
  void Clear();
};

class DatagramObserver {
 public:
  virtual ~DatagramObserver() = default;
  // What came of it. Observers are told in the order they were added; one that swaps vectors out
  // of `outcome` goes last.
  virtual void Handled(DatagramOutcome& outcome) = 0;
};

}  // namespace brisklet::driver
