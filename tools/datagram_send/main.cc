// datagram-send: sends hex frames to a UDP port at a chosen rate, as field devices would.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/format.h"
#include "datagram_send/frames.h"

// Gathers all frames before it opens a socket, so a bad frame means nothing is sent. Returns 2 for
// bad or absent frames and 1 when the address or socket fails; a refused datagram does not change
// the exit code.
int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  CLI::App app{"Sends hex frames as UDP datagrams, one after another, at a chosen rate."};
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> hex;
  std::string file;
  double rate = 1;
  int64_t count = 1;
  bool quiet = false;
  app.add_option("--host", host, "destination host")->capture_default_str();
  app.add_option("--port", port, "destination UDP port")->required();
  app.add_option("--hex", hex, "a frame in hex (repeatable), e.g. 0103020064");
  app.add_option("--file", file, "a file of frames, one hex frame per line (# comments)");
  app.add_option("--rate", rate, "datagrams per second (0: as fast as possible)")->capture_default_str();
  app.add_option("--count", count, "rounds over all frames (0: until stopped)")->capture_default_str();
  app.add_flag("--quiet", quiet, "do not print each datagram");
  CLI11_PARSE(app, argc, argv);

  std::vector<datagramsend::Frame> frames;
  // Frames from --hex go out ahead of those from --file, each group in the order given.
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
  if (frames.empty()) {
    std::cerr << "no frames: give --hex or --file" << std::endl;
    return 2;
  }

  addrinfo hints{};
  // Allows IPv4 and IPv6; the first address returned is the one used.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    std::cerr << host << ": " << gai_strerror(rc) << std::endl;
    return 1;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM, 0);
  // On a UDP socket connect sends nothing. It fixes the destination for send and lets the system
  // report a refusal by the other side as an error on a later send.
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::cerr << "socket: " << std::strerror(errno) << std::endl;
    return 1;
  }
  freeaddrinfo(res);

  using Clock = std::chrono::steady_clock;
  // A rate of 4 gives 250 ms between datagrams; zero or a negative rate gives no pause.
  auto interval = rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
                           : Clock::duration::zero();
  auto next = Clock::now();
  uint64_t sent = 0;
  // A round sends every frame once, so 3 frames with a count of 2 make 6 datagrams. A count of 0
  // never ends the loop.
  for (int64_t round = 0; count == 0 || round < count; ++round) {
    for (const auto& f : frames) {
      std::this_thread::sleep_until(next);
      // Advances from the planned time, not from the present, so time spent sending does not lower
      // the rate. After a stall, overdue datagrams follow without pause until the schedule is met
      // again.
      next += interval;
      // A refused datagram (nothing listening yet) is reported and the next one tried.
      if (send(fd, f.data(), f.size(), 0) < 0) {
        std::cerr << "send: " << std::strerror(errno) << std::endl;
        continue;
      }
      ++sent;
      if (!quiet) std::cout << "sent " << f.size() << " bytes to " << host << ":" << port << ": " << common::HexLower(f) << std::endl;
    }
  }
  if (quiet) std::cout << "sent " << sent << " datagrams" << std::endl;
  close(fd);
  return 0;
}
