/*
 * Turns command-line values into what the tester runs on: a decoded instance, a sender address and
 * a list of datagrams. The functions share no state and report failure through Result, with the
 * offending path or text in the messages built here. LoadDatagrams brings its four kinds of source
 * to one form, and a datagram without a recorded sender leaves that field empty for the caller to
 * fill.
 */
#include "script_tester/inputs.h"

#include <arpa/inet.h>

#include <charconv>

#include "capture/pcap_reader.h"
#include "datagram_send/frames.h"
#include "gateway_sim/gateway_sim.h"

namespace brisklet::scripttester {

using common::Error;
using common::Result;

Result<std::string> ReadWholeFile(const std::string& path) { return gatewaysim::ReadFile(path); }

Result<driver::DriverInstance> LoadInstance(const std::string& path) {
  auto text = gatewaysim::ReadFile(path);
  if (!text) return text.error();
  auto instance = driver::DecodeDriverInstance(gatewaysim::InstanceFromFile(*text));
  // The decoder sees text alone, so the path is added here.
  if (!instance) return Error::New(path + ": " + instance.error().Text());
  return instance;
}

Result<driver::UdpAddr> ParseSender(std::string_view text) {
  auto bad = [&] { return Error::New("not a sender address (host:port): " + std::string(text)); };
  // The last colon separates the port, since an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: for "50x" parsing stops early and `end` falls short. 70000
  // parses but exceeds the range; 0 is accepted.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 || portText.empty()) {
    return bad();
  }
  // Brackets select IPv6. Without them "2001:db8::1:5000" is tried as IPv4 and refused.
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), buf) != 1) return bad();
  // The text form the driver gives scripts: the address as the system writes it.
  char canon[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, buf, canon, sizeof canon);
  driver::UdpAddr a;
  a.ip = canon;
  a.port = static_cast<uint16_t>(port);
  // Built from the parsed parts, so "[2001:DB8:0::1]:05000" becomes "[2001:db8::1]:5000".
  a.text = v6 ? "[" + a.ip + "]:" + std::to_string(port) : a.ip + ":" + std::to_string(port);
  return a;
}

// `ordinal` serves the label of hex text alone; `port` and `notes` matter for captures alone.
Result<std::vector<Datagram>> LoadDatagrams(Source source, const std::string& value, size_t ordinal,
                                            std::optional<uint16_t> port, std::vector<std::string>* notes) {
  std::vector<Datagram> out;
  switch (source) {
    case Source::Hex: {
      auto f = datagramsend::ParseHexFrame(value);
      if (!f) return Error::New("--hex " + value + ": " + f.error().Text());
      out.push_back({"--hex " + std::to_string(ordinal), std::move(*f), std::nullopt});
      break;
    }
    case Source::Frames: {
      auto text = gatewaysim::ReadFile(value);
      if (!text) return text.error();
      auto frames = datagramsend::ParseFrameFile(*text);
      if (!frames) return Error::New(value + ": " + frames.error().Text());
      // A file with comments but no frames is an error, as otherwise it would silently add nothing
      // to the run.
      if (frames->empty()) return Error::New(value + ": no frames");
      for (size_t i = 0; i < frames->size(); ++i) {
        out.push_back({value + " " + std::to_string(i + 1), std::move((*frames)[i]), std::nullopt});
      }
      break;
    }
    case Source::File: {
      auto bytes = gatewaysim::ReadFile(value);
      if (!bytes) return bytes.error();
      out.push_back({value, std::vector<uint8_t>(bytes->begin(), bytes->end()), std::nullopt});
      break;
    }
    case Source::Pcap: {
      auto captured = capture::ReadCapture(value, capture::ReadOptions{.port = port}, notes);
      if (!captured) return captured.error();
      // The port is named because a filter that matches nothing also ends here.
      if (captured->empty()) {
        return Error::New(value + ": no UDP datagram" + (port ? " to port " + std::to_string(*port) : ""));
      }
      for (capture::CapturedDatagram& c : *captured) {
        out.push_back({value + " packet " + std::to_string(c.packet), std::move(c.payload), std::move(c.sender)});
      }
      break;
    }
  }
  return out;
}

}  // namespace brisklet::scripttester
