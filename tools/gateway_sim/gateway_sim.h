// A simulated driver gateway: a real gRPC server of DriverService for development and tests.
//
// It answers health checks with a chosen status (and optional recorded errors), pushes the
// instance configuration on every start stream the driver opens (and again when the instance
// file changes), asks for the schema on every schema stream, sends run / writeTag / batchRun /
// debug / httpProxy requests on demand, accepts the record calls, and reports every result,
// metadata set and record it sees, both to the `print` sink and to the observation accessors.
//
// Thread-safe: the accessors and request senders may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "common/error.h"
#include "proto/wire.h"

namespace brisklet::gatewaysim {

using Status = wire::HealthCheckResponse::ServingStatus;

struct HealthError {
  int code = 0;  // driver.Error.ErrorCode
  std::string message;
};

struct Options {
  std::string address = "127.0.0.1:0";  // port 0: a free port is chosen
  Status health = wire::HealthCheckResponse::SERVING;
  std::vector<HealthError> healthErrors;
  std::string instanceFile;      // pushed on every start stream, and again when it changes
  std::string instanceJson;      // used when no file is given
  bool askSchema = true;         // send a schema request on every schema stream opened
  std::chrono::milliseconds watchInterval{300};
  // TLS: with a certificate and its key (PEM files) the simulator serves TLS only; with a client
  // CA as well, it requires a client certificate signed by that CA (mutual TLS).
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  std::function<void(const std::string&)> print;  // every line it sees; default: standard output
};

// One answer the driver sent on a stream.
struct StreamResult {
  std::string stream;   // "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"
  std::string request;  // the request id it answers
  std::string payload;  // the result envelope as sent
};

// One stream the driver opened, with its identity metadata (decoded from hex; raw values kept).
struct StreamOpen {
  std::string stream;
  std::map<std::string, std::string> metadata;     // key -> decoded value
  std::map<std::string, std::string> rawMetadata;  // key -> value as received
};

// One record call the driver made.
struct RecordCall {
  std::string method;   // "Event", "CommandLog", "UpdateTableData", "FindTableData"
  std::string project;  // Request.project
  std::string data;     // Request.data
  std::string service, tableId, tableDataId;  // TableDataRequest
};

// How the simulated gateway answers the record calls.
struct RecordAnswer {
  bool status = true;
  std::string info;
  std::string result = "{}";  // Response.result (FindTableData: "" answers with the looked-up ids)
};

class GatewaySim {
 public:
  explicit GatewaySim(Options opts);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  common::Error Start();
  // Ends every open stream and stops serving. Idempotent.
  void Stop();
  int port() const { return port_; }

  void SetHealth(Status status, std::vector<HealthError> errors = {});
  void SetRecordAnswer(RecordAnswer a);
  // Replaces the instance configuration and pushes it to every open start stream.
  void SetInstance(std::string json);
  // The instance configuration pushed to new start streams.
  std::string Instance() const;

  // Requests on every open stream of the kind; each returns the request id, or an error when no
  // stream of that kind is open.
  common::Result<std::string> RequestSchema();
  common::Result<std::string> RequestStart(const std::string& config);
  common::Result<std::string> RequestRun(const std::string& table, const std::string& id, const std::string& serialNo,
                                         const std::string& command);
  common::Result<std::string> RequestWriteTag(const std::string& table, const std::string& id,
                                              const std::string& serialNo, const std::string& command);
  common::Result<std::string> RequestBatchRun(const std::string& table, const std::vector<std::string>& ids,
                                              const std::string& serialNo, const std::string& command);
  common::Result<std::string> RequestDebug(const std::string& data);
  common::Result<std::string> RequestHttpProxy(const std::string& type, const std::string& headers,
                                               const std::string& data);

  // Observations.
  std::vector<StreamResult> Results() const;
  std::vector<StreamOpen> Opens() const;
  std::vector<RecordCall> Records() const;
  uint64_t HealthChecks() const;
  size_t OpenStreams(const std::string& stream) const;

  // Waits until `pred` holds for what was observed so far; false after `timeout`.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  // The answer to `request`, once it arrives.
  std::optional<StreamResult> WaitResult(const std::string& request, std::chrono::milliseconds timeout) const;

  class Service;

 private:
  friend class Service;
  void Print(const std::string& line) const;
  void Observe(const std::function<void()>& change);
  std::string NextRequestId(const char* kind);
  void WatchInstanceFile();

  Options opts_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;  // guards the state below
  mutable std::condition_variable changed_;
  Status health_;
  std::vector<HealthError> healthErrors_;
  RecordAnswer recordAnswer_;
  std::string instance_;
  uint64_t nextId_ = 0;
  uint64_t healthChecks_ = 0;
  std::vector<StreamResult> results_;
  std::vector<StreamOpen> opens_;
  std::vector<RecordCall> records_;
  bool stopping_ = false;

  std::thread watcher_;
  std::condition_variable watcherWake_;
};

// Reads a whole file; error when it cannot be read.
common::Result<std::string> ReadFile(const std::string& path);

// An instance file as the gateway sends it. For readability a file may write the script
// ("device"."settings"."parseHandler") as an array of lines; they are joined with newlines.
// Anything else (including text that is not JSON, for trying out the driver's refusal) passes
// unchanged.
std::string InstanceFromFile(const std::string& text);

// "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN", "UNKNOWN" or a number.
std::optional<Status> ParseStatus(const std::string& s);

}  // namespace brisklet::gatewaysim
