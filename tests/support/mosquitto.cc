/*
 * Runs a mosquitto broker as a child process on a loopback port. The constructor only writes the
 * configuration; Start launches the program and waits until the port accepts connections. Port and
 * configuration stay fixed for the object's life, so a Stop followed by Start brings the broker
 * back at the same address, with nothing persisted from the earlier run.
 */
#include "support/mosquitto.h"

#include <unistd.h>

#include <stdexcept>

namespace brisklet::testsupport {

namespace {

std::string TlsLines(const std::optional<Mosquitto::Tls>& tls) {
  if (!tls) return "";
  // Started as root, mosquitto gives up its rights to the "mosquitto" user before it reads the
  // certificates, which sit in a folder only the test's user may read: it keeps the test's user.
  return std::string(geteuid() == 0 ? "user root\n" : "") + "certfile " + tls->cert + "\nkeyfile " + tls->key + "\ncafile " + tls->ca + "\n" +
         (tls->requireClientCertificate ? "require_certificate true\n" : "");
}

}  // namespace

Mosquitto::Mosquitto(int port, const std::string& access, const std::optional<Tls>& tls, const std::string& queue)
    : port_(port ? port : FreeTcpPort()), tls_(tls.has_value()) {
  // The TLS lines must follow the listener line, because mosquitto applies them to the listener
  // named before them. `access` and `queue` are pasted in as they are, so a non-empty one has to
  // end with a newline.
  config_ = dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + TlsLines(tls) + access +
                                             "persistence false\n" + queue +
                                             "log_dest stderr\n"
                                             "log_type error\n"
                                             "log_type warning\n"
                                             "log_type notice\n"
                                             "log_type information\n");
}

Mosquitto::~Mosquitto() { Stop(); }

std::string Mosquitto::Program() { return FindProgram({"mosquitto"}); }

void Mosquitto::Start(std::chrono::milliseconds timeout) {
  // A broker that has exited by itself does not count as running and is replaced by a new process.
  if (broker_ && broker_->Running()) return;
  const std::string program = Program();
  if (program.empty()) throw std::runtime_error("mosquitto is not installed");
  Process::Options o;
  o.argv = {program, "-c", config_};
  broker_ = std::make_unique<Process>(o);
  if (!WaitForTcpPort(port_, timeout)) {
    std::string out = Output();
    Stop();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " + out);
  }
}

void Mosquitto::Stop() {
  if (!broker_) return;
  broker_->Stop();
  // Copied after the process has stopped, to include its shutdown lines, and before reset()
  // discards it.
  lastOutput_ = broker_->Stdout() + broker_->Stderr();
  broker_.reset();
}

bool Mosquitto::Running() { return broker_ && broker_->Running(); }

void Mosquitto::Signal(int sig) {
  if (broker_) broker_->Signal(sig);
}

std::string Mosquitto::Url() const { return (tls_ ? "ssl" : "tcp") + std::string("://127.0.0.1:") + std::to_string(port_); }

std::string Mosquitto::Output() const {
  if (broker_) return broker_->Stdout() + broker_->Stderr();
  return lastOutput_;
}

}  // namespace brisklet::testsupport
