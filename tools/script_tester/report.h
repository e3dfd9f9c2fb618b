// What the tester prints: a readable report per datagram, or one JSON document (--json).
#pragma once

#include <string>
#include <vector>

#include "script_tester/inputs.h"
#include "script_tester/script_tester.h"

namespace brisklet::scripttester {

struct Overview {
  std::string script;    // where the script came from
  std::string instance;  // the instance file, or empty
  size_t tables = 0;
  size_t devices = 0;
  std::vector<LogLine> setupLog;
};

struct Outcome {
  Datagram datagram;
  DatagramReport report;
  bool ok = false;
};

// Whether a datagram did what a working script must: with an instance configuration, at least one
// point and every point published; without one (no devices to map to), at least one record.
// `strict`: and the pipeline logged no warning or error for it.
bool Succeeded(const DatagramReport& r, bool withInstance, bool strict);

// Readable text, for a terminal.
std::string TextOverview(const Overview& o);
std::string TextDatagramHeader(size_t index, const Datagram& d, const driver::UdpAddr& sender);
std::string TextDatagram(const Outcome& o, bool withInstance);
std::string TextSummary(const std::vector<Outcome>& outcomes);

// The whole run as one JSON document.
std::string JsonReport(const Overview& o, const std::vector<Outcome>& outcomes);
// One element of its "datagrams".
std::string JsonDatagram(const Outcome& o);

// Bytes as spaced lower-case hex: "01 00 d7".
std::string SpacedHex(std::span<const uint8_t> bytes);
// "data/default/sensors/dev-001".
std::string Topic(const mq::Segments& segments);

}  // namespace brisklet::scripttester
