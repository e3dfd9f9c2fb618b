// Test support: child processes, free loopback ports and temporary folders.
//
// Servers a test needs (mosquitto, rabbitmq-server, the gateway simulator, brisklet itself) are
// started on free 127.0.0.1 ports and stopped by the PID this helper recorded, never by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisklet::testsupport {

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
int FreeUdpPort();

// A TCP listener on a free 127.0.0.1 port that never accepts: the kernel completes connections
// and nothing ever answers on them, which is what a connect or handshake time-out needs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;  // before fd_: fd_'s initializer sets it
  const int fd_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process with its standard output and error captured into files.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;              // argv[0] is the program (PATH is searched)
    std::map<std::string, std::string> env;     // added to (or replacing in) the current environment
    std::vector<std::string> unsetEnv;          // removed from the environment
    std::string cwd;                            // empty: the current folder
    bool newProcessGroup = true;                // so Stop() reaches the children it spawns too
  };
  explicit Process(Options opts);
  ~Process();  // Stop()s a process that still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig` (SIGTERM by default) and waits up to `grace`, then SIGKILLs. Returns the exit status
  // (or 128+signal when killed by a signal).
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  void Signal(int sig);
  // Waits for the process to end on its own; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured output (stdout + stderr) contains `text`; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir dir_;
  bool group_ = true;
};

// Runs a command to completion and returns its exit status and combined output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(const Process::Options& opts, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

// Where the build put its outputs (the BRISKLET_BUILD_DIR environment CTest sets) and the source tree.
std::string BuildDir();
std::string SourceDir();

// First program of `names` found in PATH or in /usr/sbin; empty when none.
std::string FindProgram(const std::vector<std::string>& names);

// What groff says of a man page (`groff -Tutf8 -man -ww -z`): its warnings, or "exit N" when it
// fails without one; empty when it has nothing to say or groff is not installed.
std::string ManPageWarnings(const std::string& page);

}  // namespace brisklet::testsupport
