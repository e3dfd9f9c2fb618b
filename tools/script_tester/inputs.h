// The tester's inputs from the command line: the instance configuration file, the sender address
// and the datagrams (hex text, hex frame files, binary files).
#pragma once

#include <cstdint>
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
  std::string origin;  // where it came from: "--hex 1", "examples/frames.txt 2", "dump.bin"
  std::vector<uint8_t> bytes;
};

enum class Source { Hex, Frames, File };

// The datagrams of one command-line value, in order: one of hex text, every frame of a hex frame
// file (one per line, # comments), or a binary file's whole content as one datagram.
common::Result<std::vector<Datagram>> LoadDatagrams(Source source, const std::string& value, size_t ordinal);

}  // namespace brisklet::scripttester
