// The tester's inputs from the command line: the instance configuration file, the sender address
// and the datagrams (hex text, hex frame files, binary files, the UDP datagrams of capture files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "driver/instance_config.h"
#include "driver/udp_addr.h"

namespace brisklet::scripttester {

// An instance configuration file as the platform sends it, except that "parseHandler" may also be
// an array of lines (as the gateway simulator accepts). Errors name the file.
common::Result<driver::DriverInstance> LoadInstance(const std::string& path);

// The whole content of a file; the error names it.
common::Result<std::string> ReadWholeFile(const std::string& path);

// "192.0.2.7:5000" or "[2001:db8::1]:5000" as the socket would report that sender.
common::Result<driver::UdpAddr> ParseSender(std::string_view text);

struct Datagram {
  std::string origin;  // where it came from: "--hex 1", "examples/frames.txt 2", "dump.bin", "site.pcap packet 7"
  std::vector<uint8_t> bytes;
  std::optional<driver::UdpAddr> sender;  // the recorded sender (captures); else --from's
};

enum class Source { Hex, Frames, File, Pcap };

// The datagrams of one command-line value, in order: one of hex text, every frame of a hex frame
// file (one per line, # comments), a binary file's whole content as one datagram, or every UDP
// datagram of a pcap/pcapng capture (to `port` only, when given) with its recorded sender. What a
// capture holds but cannot be replayed whole (cut by the snap length, fragments not put
// together) goes to `notes`, one line each, naming the packet.
common::Result<std::vector<Datagram>> LoadDatagrams(Source source, const std::string& value, size_t ordinal,
                                                    std::optional<uint16_t> port = std::nullopt,
                                                    std::vector<std::string>* notes = nullptr);

}  // namespace brisklet::scripttester
