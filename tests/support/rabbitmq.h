// Test support: a private RabbitMQ broker (Debian's rabbitmq-server) on free loopback ports.
//
// Each broker gets its own node name, data, log and home folders (so its Erlang cookie is its own)
// and its own epmd on a free port: nothing is shared with a system broker or another test run, and
// nothing it started outlives it. Everything is stopped by PID, never by name; should the test
// process die without stopping them (a crash, a time-out kill), a small reaper process kills the
// process groups it was told about.
//
// Booting takes several seconds, so a test binary normally shares one broker: Shared() starts it on
// first use and stops it when the process exits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace brisklet::testsupport {

class RabbitMQ {
 public:
  // A TLS listener beside the plain one, with this certificate and key (PEM files), trusting
  // client certificates signed by `ca`; with `requireClientCertificate`, clients must show one.
  struct Tls {
    std::string ca;
    std::string cert;
    std::string key;
    bool requireClientCertificate = false;
  };

  // Picks ports, folders and credentials; does not start anything.
  explicit RabbitMQ(const std::optional<Tls>& tls = std::nullopt);
  ~RabbitMQ();  // Stop()
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  // Starts epmd (once) and the broker, and waits until it accepts AMQP connections. Throws
  // std::runtime_error with the broker's output when it does not come up in time.
  void Start(std::chrono::seconds timeout = std::chrono::seconds(90));
  // Stops the broker (SIGTERM to its process group, SIGKILL after a grace period); epmd stays, so
  // Start() brings the same node back with its data (durable exchanges survive). With SIGKILL the
  // node dies at once, as in a crash, and recovers its data from disk on the next Start().
  void StopBroker(int sig = 15);
  // Stops the broker and epmd.
  void Stop();
  // SIGSTOP / SIGCONT to the broker's process group: a broker that freezes with its connections
  // open (the kernel still accepts bytes for it until its socket buffers are full), then resumes.
  void Freeze();
  void Thaw();
  bool Running();

  int port() const { return amqpPort_; }
  // The TLS listener's port (0 without one).
  int tlsPort() const { return tlsPort_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& nodeName() const { return node_; }
  // "amqp://user:password@127.0.0.1:port/"
  std::string Url() const;
  // The broker's captured console output (diagnostics in failure messages).
  std::string Output() const;

  // The broker shared by the tests of this process, started on first use.
  static RabbitMQ& Shared();

  // The program that runs the broker in the foreground; empty when rabbitmq-server is not installed.
  static std::string ServerProgram();

 private:
  TempDir dir_;
  int amqpPort_ = 0;
  int tlsPort_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  std::string node_;
  std::string user_;
  std::string password_;
  void Guard(pid_t group, bool watch);

  std::unique_ptr<Process> epmd_;
  std::unique_ptr<Process> broker_;
  std::string lastOutput_;
  int reaperFd_ = -1;  // write end of the pipe the reaper watches
};

}  // namespace brisklet::testsupport
