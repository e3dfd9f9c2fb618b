// Test support: a private mosquitto broker on a free loopback port.
//
// The broker reads its own configuration file (listener on 127.0.0.1:<port>, anonymous clients
// allowed, no persistence) from a temporary folder and is stopped by PID, never by name. Stop()
// and Start() again bring it back on the same port, so tests can watch clients reconnect.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace brisklet::testsupport {

class Mosquitto {
 public:
  // A listener that speaks TLS only, with this certificate and key (PEM files); with
  // `requireClientCertificate`, clients must show a certificate signed by `ca`.
  struct Tls {
    std::string ca;
    std::string cert;
    std::string key;
    bool requireClientCertificate = false;
  };

  // Subscribers of tests and benches take bursts whole: the broker's default queue limit would
  // drop their messages, not ours. kBrokerDefaultQueue keeps it (1000 per client) for the tests of
  // what it drops.
  static constexpr const char* kUnlimitedQueue = "max_queued_messages 0\n";
  static constexpr const char* kBrokerDefaultQueue = "";

  // Picks a free port and writes the configuration; starts nothing. `access` holds the lines on
  // who may connect; `tls`, when given, makes the listener a TLS one; `queue`, the lines on how
  // much the broker queues for each client.
  explicit Mosquitto(int port = 0, const std::string& access = "allow_anonymous true\n",
                     const std::optional<Tls>& tls = std::nullopt, const std::string& queue = kUnlimitedQueue);
  ~Mosquitto();  // Stop()
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until it accepts TCP connections. Throws std::runtime_error with
  // the broker's output when it does not come up in time.
  void Start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Stops the broker (SIGTERM, SIGKILL after a grace period) and waits for it to end.
  void Stop();
  bool Running();
  // Sends a signal to the running broker (SIGSTOP / SIGCONT freeze and thaw it).
  void Signal(int sig);

  int port() const { return port_; }
  // The running broker's process id (0 when it is not running), e.g. to read its CPU time.
  pid_t pid() const { return broker_ ? broker_->pid() : 0; }
  // "tcp://127.0.0.1:<port>" ("ssl://..." for a TLS listener)
  std::string Url() const;
  // The output of the running or last broker (diagnostics in failure messages).
  std::string Output() const;

  // The broker program (/usr/sbin/mosquitto); empty when it is not installed.
  static std::string Program();

 private:
  TempDir dir_;
  int port_;
  bool tls_ = false;
  std::string config_;
  std::unique_ptr<Process> broker_;
  std::string lastOutput_;
};

}  // namespace brisklet::testsupport
