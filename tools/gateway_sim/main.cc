// gateway-sim: a driver gateway for development. Serves DriverService, pushes an instance
// configuration to every start stream, and takes commands on standard input (type "help").
#include <signal.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "gateway_sim/gateway_sim.h"

namespace brisklet {
namespace {

constexpr const char* kHelp = R"(commands:
  schema                                   ask for the schema
  start [file]                             push the instance again (or the given file)
  run <table> <id> <serialNo> <command>    send a command
  writetag <table> <id> <serialNo> <cmd>   send a data-point write
  batchrun <table> <id,id,..> <serialNo> <command>
  debug <data>                             send a debug request
  httpproxy <type> <headers-json> <body>   send a proxied HTTP request
  health <STATUS> [code:message ...]       answer health checks with STATUS (SERVING, NOT_SERVING,
                                           SERVICE_UNKNOWN, UNKNOWN) and these recorded errors
  help)";

// Splits at the first colon, so the message may hold colons itself: "7:disk: full" gives code 7
// and the message "disk: full". The part before it is tried as an ErrorCode name first and as a
// number second. Returns nothing when there is no colon, or when the code is neither a known name
// nor a number that fits an int.
std::optional<gatewaysim::HealthError> ParseHealthError(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  int code = 0;
  std::string name = s.substr(0, colon);
  if (driver::Error_ErrorCode code_enum; driver::Error_ErrorCode_Parse(name, &code_enum)) {
    code = code_enum;
  } else {
    try {
      code = std::stoi(name);
    } catch (...) {
      return std::nullopt;
    }
  }
  return gatewaysim::HealthError{code, s.substr(colon + 1)};
}

// The unread remainder of the line, with leading blanks dropped and inner spaces kept, so a
// command body or JSON text needs no quotes. Empty when nothing is left.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// Prints failures only, such as no open stream of the kind. A request that went out prints nothing
// here; its answer is seen by the simulator when the driver sends it.
void Report(const common::Result<std::string>& r) {
  if (!r.ok()) std::cout << "[gateway] " << r.error().Text() << std::endl;
}

// Runs one input line. Words are taken from the stream in order, so a branch must read its fixed
// arguments before Rest takes what remains. A missing argument stays empty and is still passed on.
void Command(gatewaysim::GatewaySim& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return;
  if (cmd == "help") {
    std::cout << kHelp << std::endl;
  } else if (cmd == "schema") {
    Report(sim.RequestSchema());
  } else if (cmd == "start") {
    std::string file;
    in >> file;
    if (file.empty()) {
      // Setting the current configuration again leaves it as it is, but makes SetInstance push it
      // to the open start streams.
      sim.SetInstance(sim.Instance());
      return;
    }
    auto text = gatewaysim::ReadFile(file);
    if (!text.ok()) {
      std::cout << "[gateway] " << text.error().Text() << std::endl;
      return;
    }
    // The file's content also replaces the stored configuration, so streams opened later and a
    // bare "start" get it too.
    sim.SetInstance(gatewaysim::InstanceFromFile(text.value()));
  } else if (cmd == "run" || cmd == "writetag") {
    std::string table, id, serial;
    in >> table >> id >> serial;
    std::string body = Rest(in);
    Report(cmd == "run" ? sim.RequestRun(table, id, serial, body) : sim.RequestWriteTag(table, id, serial, body));
  } else if (cmd == "batchrun") {
    std::string table, ids, serial;
    in >> table >> ids >> serial;
    std::vector<std::string> list;
    std::istringstream idIn(ids);
    // Cuts at each comma without trimming: "a,b" gives two ids, and "a,,b" gives three with an
    // empty one in the middle.
    for (std::string id; std::getline(idIn, id, ',');) list.push_back(id);
    Report(sim.RequestBatchRun(table, list, serial, Rest(in)));
  } else if (cmd == "debug") {
    Report(sim.RequestDebug(Rest(in)));
  } else if (cmd == "httpproxy") {
    std::string type, headers;
    in >> type >> headers;
    Report(sim.RequestHttpProxy(type, headers, Rest(in)));
  } else if (cmd == "health") {
    std::string name;
    in >> name;
    auto st = gatewaysim::ParseStatus(name);
    if (!st) {
      std::cout << "[gateway] unknown status " << name << std::endl;
      return;
    }
    std::vector<gatewaysim::HealthError> errors;
    for (std::string e; in >> e;) {
      // Words that do not parse are skipped, unlike --health-error in main, which refuses them. As
      // the line is cut at blanks, a message typed here is a single word.
      if (auto he = ParseHealthError(e)) errors.push_back(*he);
    }
    sim.SetHealth(*st, errors);
    std::cout << "[gateway] health answers now " << name << std::endl;
  } else {
    std::cout << "[gateway] unknown command " << cmd << " (type help)" << std::endl;
  }
}

}  // namespace
}  // namespace brisklet

int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  CLI::App app{"Simulated driver gateway: serves DriverService for a driver under development."};
  gatewaysim::Options opts;
  opts.address = "127.0.0.1:9224";
  std::string health = "SERVING";
  std::vector<std::string> healthErrors;
  bool noSchema = false;
  app.add_option("--listen", opts.address, "address to serve on (host:port; port 0 picks a free one)");
  app.add_option("--instance", opts.instanceFile, "instance configuration pushed on every start stream");
  app.add_option("--health", health, "health status answered: SERVING, NOT_SERVING, SERVICE_UNKNOWN, UNKNOWN");
  app.add_option("--health-error", healthErrors, "an error reported with health answers, as code:message");
  app.add_flag("--no-schema", noSchema, "do not ask for the schema when the driver opens its schema stream");
  app.add_option("--tls-cert", opts.tlsCert, "serve TLS with this certificate (PEM; needs --tls-key)");
  app.add_option("--tls-key", opts.tlsKey, "the private key of --tls-cert (PEM, not encrypted)");
  app.add_option("--tls-client-ca", opts.tlsClientCa,
                 "require client certificates signed by these CAs (PEM; mutual TLS)");
  // The macro returns from main itself on --help or a bad flag.
  CLI11_PARSE(app, argc, argv);

  auto st = gatewaysim::ParseStatus(health);
  if (!st) {
    std::cerr << "unknown health status " << health << std::endl;
    return 2;
  }
  opts.health = *st;
  for (const auto& e : healthErrors) {
    auto he = ParseHealthError(e);
    if (!he) {
      std::cerr << "bad --health-error " << e << " (want code:message)" << std::endl;
      return 2;
    }
    opts.healthErrors.push_back(*he);
  }
  opts.askSchema = !noSchema;

  // Signals are taken by sigwait below, on the main thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before Start and before the input thread, because new threads inherit the mask of the
  // one that creates them. Otherwise a signal could reach another thread and end the process by
  // its default action before sigwait saw it.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  gatewaysim::GatewaySim sim(opts);
  if (auto err = sim.Start()) {
    std::cerr << err.Text() << std::endl;
    return 1;
  }
  // Commands are read on their own thread since main waits in sigwait. End of input ends only this
  // loop, and the server keeps serving.
  std::thread([&sim] {
    for (std::string line; std::getline(std::cin, line);) Command(sim, line);
  }).detach();

  int sig = 0;
  sigwait(&sigs, &sig);
  std::cout << "[gateway] stopping" << std::endl;
  sim.Stop();
  return 0;
}
