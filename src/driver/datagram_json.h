// The JSON of one datagram and what came of it: the element of the script tester's "datagrams"
// array, and what the operations endpoint's device view and live tap show, so that a datagram seen
// on live traffic can be pasted as a test case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "driver/datagram_observer.h"
#include "driver/parse_result.h"
#include "mq/mq.h"
#include "sdk/entity/entities.h"

namespace brisklet::driver {

// One point message as published.
struct PublishedMessage {
  mq::Segments segments;  // "data", project, table, device
  std::string payload;    // the point message JSON; empty when it was not kept
};

struct DatagramJson {
  std::string_view origin;             // where it came from: a file, an argument, "udp"
  std::string_view sender;             // "127.0.0.1:40001"
  std::span<const uint8_t> data;       // the bytes shown
  size_t size = 0;                     // the datagram's whole size, when `data` is cut short of it
  int64_t timeMs = 0;                  // when it arrived (ms since the epoch); 0: not written
  std::span<const ParseResult> records;
  std::span<const entity::Point> points;
  std::span<const PublishedMessage> published;
  std::span<const LogLine> log;
  size_t moreLines = 0;                // log records beyond `log`, not kept
  std::string_view error;              // what dropped the datagram, or empty
  bool ok = false;
};

// {"origin","sender","data","records","points","published","log","error"?,"ok"}; with "time",
// "size" and "moreLog" only when they are given.
void WriteDatagram(json::Writer& w, const DatagramJson& d);
void WriteLogLines(json::Writer& w, std::span<const LogLine> log);

// Bytes as spaced lower-case hex: "01 00 d7".
std::string SpacedHex(std::span<const uint8_t> bytes);

}  // namespace brisklet::driver
