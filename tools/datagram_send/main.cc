// datagram-send: sends hex frames, or the UDP datagrams of a capture, to a UDP port at a chosen
// rate (a capture's at its recorded pace), as field devices would.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "capture/pcap_reader.h"
#include "common/format.h"
#include "datagram_send/frames.h"

namespace {

// One datagram to send: its bytes, the port it goes to, and when (from the first, for a capture's
// recorded pace).
struct Outgoing {
  brisklet::datagramsend::Frame bytes;
  int port = 0;
  std::chrono::nanoseconds at{0};
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  CLI::App app{"Sends hex frames, or the UDP datagrams of a capture, as UDP datagrams one after another, at a\n"
               "chosen rate (a capture's at its recorded pace unless --rate is given)."};
  std::string host = "127.0.0.1";
  int port = 0, toPort = 0;
  std::vector<std::string> hex;
  std::string file, pcap;
  double rate = 1;
  int64_t count = 1;
  bool quiet = false;
  app.add_option("--host", host, "destination host")->capture_default_str();
  app.add_option("--port", port,
                 "destination UDP port; with --pcap: only the datagrams recorded to this port (without it, each\n"
                 "goes to the port it was recorded to)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--hex", hex, "a frame in hex (repeatable), e.g. 0103020064");
  app.add_option("--file", file, "a file of frames, one hex frame per line (# comments)");
  app.add_option("--pcap", pcap, "a capture (pcap or pcapng, tcpdump -w): its UDP datagrams, in order");
  app.add_option("--to-port", toPort, "with --pcap: send every datagram to this port instead")
      ->check(CLI::Range(1, 65535));
  auto* rateOpt =
      app.add_option("--rate", rate, "datagrams per second (0: as fast as possible)")->capture_default_str();
  app.add_option("--count", count, "rounds over all frames (0: until stopped)")->capture_default_str();
  app.add_flag("--quiet", quiet, "do not print each datagram");
  CLI11_PARSE(app, argc, argv);
  if (port == 0 && (pcap.empty() || !hex.empty() || !file.empty())) {
    std::cerr << "--port is required (only --pcap alone can send to the ports it recorded)" << std::endl;
    return 2;
  }

  std::vector<datagramsend::Frame> frames;
  for (const auto& h : hex) {
    auto f = datagramsend::ParseHexFrame(h);
    if (!f.ok()) {
      std::cerr << f.error().Text() << std::endl;
      return 2;
    }
    frames.push_back(std::move(f.value()));
  }
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) {
      std::cerr << "cannot read " << file << std::endl;
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto fs = datagramsend::ParseFrameFile(ss.str());
    if (!fs.ok()) {
      std::cerr << file << ": " << fs.error().Text() << std::endl;
      return 2;
    }
    frames.insert(frames.end(), fs->begin(), fs->end());
  }
  std::vector<Outgoing> out;
  for (auto& f : frames) out.push_back({std::move(f), port});
  const bool recordedPace = !pcap.empty() && rateOpt->count() == 0;
  if (!pcap.empty()) {
    std::vector<std::string> notes;
    std::optional<uint16_t> only;
    if (port != 0) only = static_cast<uint16_t>(port);
    auto captured = capture::ReadCapture(pcap, capture::ReadOptions{.port = only}, &notes);
    if (!captured) {
      std::cerr << captured.error().Text() << std::endl;
      return 2;
    }
    for (const auto& n : notes) std::cerr << pcap << ": " << n << std::endl;
    const int64_t first = captured->empty() ? 0 : captured->front().timeNs;
    for (auto& c : *captured) {
      // A capture's clock may step back; such a datagram goes at once after the one before.
      int64_t after = 0;
      if (__builtin_sub_overflow(c.timeNs, first, &after)) after = c.timeNs < first ? 0 : INT64_MAX;
      out.push_back({std::move(c.payload), toPort ? toPort : c.port, std::chrono::nanoseconds(std::max<int64_t>(0, after))});
    }
  }
  if (out.empty()) {
    std::cerr << (pcap.empty() ? "no frames: give --hex, --file or --pcap" : pcap + ": no UDP datagram to send")
              << std::endl;
    return 2;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    std::cerr << host << ": " << gai_strerror(rc) << std::endl;
    return 1;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::cerr << "socket: " << std::strerror(errno) << std::endl;
    return 1;
  }
  sockaddr_storage to{};
  std::memcpy(&to, res->ai_addr, res->ai_addrlen);
  const socklen_t toLen = res->ai_addrlen;
  freeaddrinfo(res);
  auto setPort = [&](int p) {
    if (to.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(static_cast<uint16_t>(p));
    } else {
      reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(static_cast<uint16_t>(p));
    }
  };

  using Clock = std::chrono::steady_clock;
  auto interval = rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
                           : Clock::duration::zero();
  auto next = Clock::now();
  uint64_t sent = 0;
  for (int64_t round = 0; count == 0 || round < count; ++round) {
    const auto roundStart = next;
    for (const auto& o : out) {
      if (recordedPace) next = std::max(next, roundStart + std::chrono::duration_cast<Clock::duration>(o.at));
      std::this_thread::sleep_until(next);
      if (!recordedPace) next += interval;
      setPort(o.port);
      // A refused datagram (nothing listening yet) is reported and the next one tried.
      if (sendto(fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen) < 0) {
        std::cerr << "send: " << std::strerror(errno) << std::endl;
        continue;
      }
      ++sent;
      if (!quiet) {
        std::cout << "sent " << o.bytes.size() << " bytes to " << host << ":" << o.port << ": "
                  << common::HexLower(o.bytes) << std::endl;
      }
    }
  }
  if (quiet) std::cout << "sent " << sent << " datagrams" << std::endl;
  close(fd);
  return 0;
}
