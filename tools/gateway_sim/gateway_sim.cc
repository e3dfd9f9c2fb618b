/*
 * Plays the platform side of the driver link as a gRPC server for tests and manual runs. The
 * driver opens one stream per operation; requests are pushed down these through hubs, and the
 * results coming back are stored with the opened streams and unary calls. Server threads, the file
 * watcher and the test share that state under mu_, and changes made through Observe wake waiting
 * tests. A Request method returns the id that WaitResult then looks for. Start must come before
 * any Request method, because it creates the service with the hubs.
 */
#include "gateway_sim/gateway_sim.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <grpcpp/server_builder.h>
#include <grpcpp/security/server_credentials.h>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "gateway_sim/stream_hub.h"

namespace brisklet::gatewaysim {
namespace {

// Decodes two digits per byte, so "6d31" becomes "m1". Bad input gives a visible marker instead of
// an error, which keeps the stream open and shows the problem in the printed line.
std::string HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return "<not hex>";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return "<not hex>";
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::New("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lets an instance file hold device.settings.parseHandler as an array of lines and joins them into
// the single string that is sent: ["a","b"] becomes "a\nb\n". If the text is not JSON, the path is
// absent or a line is not a string, the text is returned unchanged.
std::string InstanceFromFile(const std::string& text) {
  // Too deep to rewrite safely: passed on unchanged, for the reader to refuse.
  if (json::CheckNesting(text)) return text;
  // The ordered type keeps the keys as they stand in the file, and the last argument makes a parse
  // failure a discarded value instead of an exception.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
  auto device = doc.find("device");
  if (device == doc.end() || !device->is_object()) return text;
  auto settings = device->find("settings");
  if (settings == device->end() || !settings->is_object()) return text;
  auto script = settings->find("parseHandler");
  if (script == settings->end() || !script->is_array()) return text;
  std::string joined;
  for (const auto& line : *script) {
    if (!line.is_string()) return text;
    joined += line.get<std::string>();
    joined += '\n';
  }
  *script = joined;
  return doc.dump(2);
}

std::optional<Status> ParseStatus(const std::string& s) {
  Status st;
  // Enum names are tried first, then whole numbers. A number needs no matching name, so "42" is
  // accepted as status 42.
  if (wire::HealthCheckResponse::ServingStatus_Parse(s, &st)) return st;
  try {
    size_t used = 0;
    int n = std::stoi(s, &used);
    // stoi stops at the first character that is not a digit; comparing the length refuses "7x",
    // where only one character was used. Text with no number at all, or one out of range, throws
    // and ends up as nullopt.
    if (used == s.size()) return static_cast<Status>(n);
  } catch (...) {
  }
  return std::nullopt;
}

// Handlers run on gRPC's threads and may overlap, so they reach the simulator's fields only
// through Observe or its locking methods. The hubs are public because the Request methods push
// into them.
class GatewaySim::Service final : public wire::DriverService::Service {
 public:
  explicit Service(GatewaySim& sim) : sim_(sim) {}

  grpc::Status HealthCheck(grpc::ServerContext*, const wire::HealthCheckRequest* req,
                           wire::HealthCheckResponse* resp) override {
    Status st;
    std::vector<HealthError> errors;
    // Copies the answer out under the lock, so status and errors come from the same SetHealth call
    // and the response is built with mu_ free.
    sim_.Observe([&] {
      ++sim_.healthChecks_;
      st = sim_.health_;
      errors = sim_.healthErrors_;
    });
    resp->set_status(st);
    for (const auto& e : errors) {
      auto* out = resp->add_errors();
      out->set_code(static_cast<driver::Error_ErrorCode>(e.code));
      out->set_message(e.message);
    }
    sim_.Print("health check from " + req->service() + ": answered " + StatusName(st));
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const wire::Request* req, wire::Response* resp) override {
    return Record("Event", *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const wire::Request* req, wire::Response* resp) override {
    return Record("CommandLog", *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const wire::Request* req, wire::Response* resp) override {
    return Record("UpdateTableData", *req, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext*, const wire::TableDataRequest* req,
                             wire::Response* resp) override {
    // Does not use Record because this request type carries service, table and row ids in place of
    // project and data.
    RecordCall rc;
    rc.method = "FindTableData";
    rc.service = req->service();
    rc.tableId = req->tableid();
    rc.tableDataId = req->tabledataid();
    RecordAnswer a;
    sim_.Observe([&] {
      sim_.records_.push_back(rc);
      a = sim_.recordAnswer_;
    });
    sim_.Print("record FindTableData service=" + rc.service + " tableId=" + rc.tableId +
               " tableDataId=" + rc.tableDataId);
    Answer(a, resp);
    // With a success answer and no result set, a minimal row is made up from the requested ids:
    // table t1 and row d1 give {"id":"d1","table":"t1"}. A result set by the test is sent as it
    // is.
    if (a.status && a.result.empty()) {
      resp->set_result("{\"id\":\"" + rc.tableDataId + "\",\"table\":\"" + rc.tableId + "\"}");
    }
    return grpc::Status::OK;
  }

  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<wire::SchemaRequest, wire::SchemaResult>* rw) override {
    // The opening is recorded before Serve, so it is already visible when the first request goes
    // out.
    Opened("schema", ctx);
    schema.Serve(
        rw,
        [&](auto& peer) {
          // With askSchema off the stream still opens, and a schema request is sent only when
          // RequestSchema is called.
          if (!sim_.opts_.askSchema) return;
          wire::SchemaRequest req;
          req.set_request(sim_.NextRequestId("schema"));
          peer.Send(req);
          sim_.Print("sent schema request " + req.request());
        },
        [&](const wire::SchemaResult& r) { Result("schema", r.request(), r.message()); });
    return grpc::Status::OK;
  }

  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<wire::StartRequest, wire::StartResult>* rw) override {
    Opened("start", ctx);
    start.Serve(
        rw,
        [&](auto& peer) {
          // Read when the peer is served, not when the simulator was built, so a driver that
          // reconnects gets the latest instance. An empty instance sends no start at all.
          std::string config = sim_.Instance();
          if (config.empty()) return;
          wire::StartRequest req;
          req.set_request(sim_.NextRequestId("start"));
          req.set_config(config);
          peer.Send(req);
          sim_.Print("sent start request " + req.request() + " (" + std::to_string(config.size()) + " bytes)");
        },
        [&](const wire::StartResult& r) { Result("start", r.request(), r.message()); });
    return grpc::Status::OK;
  }

  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<wire::RunRequest, wire::RunResult>* rw) override {
    Opened("run", ctx);
    // The empty callback means nothing is sent on opening; run requests come only from RequestRun.
    // The streams below work the same way.
    run.Serve(rw, [](auto&) {}, [&](const wire::RunResult& r) { Result("run", r.request(), r.message()); });
    return grpc::Status::OK;
  }

  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<wire::RunRequest, wire::RunResult>* rw) override {
    Opened("writeTag", ctx);
    writeTag.Serve(rw, [](auto&) {},
                   [&](const wire::RunResult& r) { Result("writeTag", r.request(), r.message()); });
    return grpc::Status::OK;
  }

  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<wire::BatchRunRequest, wire::BatchRunResult>* rw) override {
    Opened("batchRun", ctx);
    batchRun.Serve(rw, [](auto&) {},
                   [&](const wire::BatchRunResult& r) { Result("batchRun", r.request(), r.message()); });
    return grpc::Status::OK;
  }

  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<wire::Debug, wire::Debug>* rw) override {
    Opened("debug", ctx);
    // Debug uses one message type in both directions, and its payload is in data, not message.
    debug.Serve(rw, [](auto&) {}, [&](const wire::Debug& r) { Result("debug", r.request(), r.data()); });
    return grpc::Status::OK;
  }

  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<wire::HttpProxyRequest, wire::HttpProxyResult>* rw) override {
    Opened("httpProxy", ctx);
    httpProxy.Serve(rw, [](auto&) {},
                    [&](const wire::HttpProxyResult& r) { Result("httpProxy", r.request(), r.data()); });
    return grpc::Status::OK;
  }

  StreamHub<wire::SchemaRequest, wire::SchemaResult> schema;
  StreamHub<wire::StartRequest, wire::StartResult> start;
  StreamHub<wire::RunRequest, wire::RunResult> run;
  StreamHub<wire::RunRequest, wire::RunResult> writeTag;
  StreamHub<wire::BatchRunRequest, wire::BatchRunResult> batchRun;
  StreamHub<wire::Debug, wire::Debug> debug;
  StreamHub<wire::HttpProxyRequest, wire::HttpProxyResult> httpProxy;

  // Protobuf gives an empty name for a value outside the enum, which is then shown as its number.
  static std::string StatusName(Status st) {
    const std::string& n = wire::HealthCheckResponse::ServingStatus_Name(st);
    return n.empty() ? std::to_string(static_cast<int>(st)) : n;
  }

 private:
  void Opened(const std::string& stream, grpc::ServerContext* ctx) {
    StreamOpen open;
    open.stream = stream;
    std::string line = "driver opened " + stream + " stream, metadata:";
    // gRPC metadata keys are lower case, so these must be too. A missing key is printed as such
    // and left out of both maps, which lets a test tell it from an empty value.
    for (const char* key : {"serviceid", "projectid", "driverid", "drivername"}) {
      auto it = ctx->client_metadata().find(key);
      if (it == ctx->client_metadata().end()) {
        line += std::string(" ") + key + "=<missing>";
        continue;
      }
      // Metadata values are not null-terminated, so the string is built from pointer and length.
      std::string raw(it->second.data(), it->second.size());
      open.rawMetadata[key] = raw;
      open.metadata[key] = HexDecode(raw);
      line += std::string(" ") + key + "=" + open.metadata[key] + " (" + raw + ")";
    }
    sim_.Observe([&] { sim_.opens_.push_back(open); });
    sim_.Print(line);
  }

  // Stored before printing, in order of arrival over all streams; the request id is what links a
  // result to its request.
  void Result(const std::string& stream, const std::string& request, const std::string& payload) {
    sim_.Observe([&] { sim_.results_.push_back({stream, request, payload}); });
    sim_.Print(stream + " result " + request + ": " + payload);
  }

  grpc::Status Record(const char* method, const wire::Request& req, wire::Response* resp) {
    RecordAnswer a;
    // The call is stored and the answer read under one lock, so a test that sees the record and
    // then calls SetRecordAnswer changes only later calls.
    sim_.Observe([&] {
      RecordCall rc;
      rc.method = method;
      rc.project = req.project();
      rc.data = req.data();
      sim_.records_.push_back(std::move(rc));
      a = sim_.recordAnswer_;
    });
    sim_.Print(std::string("record ") + method + " project=" + req.project() + " data=" + req.data());
    Answer(a, resp);
    return grpc::Status::OK;
  }

  // The code follows the status alone: 200 for success, 400 for failure.
  static void Answer(const RecordAnswer& a, wire::Response* resp) {
    resp->set_status(a.status);
    resp->set_code(a.status ? 200 : 400);
    resp->set_info(a.info);
    resp->set_result(a.result);
  }

  GatewaySim& sim_;
};

// The initializers read opts_ because opts has been moved from. Members are initialized in
// declaration order, so opts_ has to be declared ahead of the others.
GatewaySim::GatewaySim(Options opts)
    : opts_(std::move(opts)), health_(opts_.health), healthErrors_(opts_.healthErrors), instance_(opts_.instanceJson) {}

GatewaySim::~GatewaySim() { Stop(); }

namespace {

// Without certificate and key the server is plaintext. Half a pair, or a client CA without the
// pair, is an error, so a mistyped option does not quietly turn TLS off.
common::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const Options& o) {
  if (o.tlsCert.empty() && o.tlsKey.empty()) {
    if (!o.tlsClientCa.empty()) return common::Error::New("gateway simulator: a client CA needs --tls-cert and --tls-key");
    return grpc::InsecureServerCredentials();
  }
  if (o.tlsCert.empty() || o.tlsKey.empty()) {
    return common::Error::New("gateway simulator: --tls-cert and --tls-key go together");
  }
  auto cert = ReadFile(o.tlsCert);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(o.tlsKey);
  if (!key.ok()) return key.error();
  grpc::SslServerCredentialsOptions ssl;
  // The private key comes first in this pair, then the certificate.
  ssl.pem_key_cert_pairs.push_back({key.value(), cert.value()});
  if (!o.tlsClientCa.empty()) {
    auto ca = ReadFile(o.tlsClientCa);
    if (!ca.ok()) return ca.error();
    ssl.pem_root_certs = ca.value();
    // Giving a client CA makes client certificates mandatory: a driver without one signed by that
    // CA fails the handshake.
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

common::Error GatewaySim::Start() {
  // An instance file replaces any instance given as text. The field is set without the lock
  // because neither the server nor the watcher is running yet.
  if (!opts_.instanceFile.empty()) {
    auto text = ReadFile(opts_.instanceFile);
    if (!text.ok()) return text.error();
    instance_ = InstanceFromFile(text.value());
  }
  auto creds = ServerCredentials(opts_);
  if (!creds.ok()) return creds.error();
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  // port_ is filled in by BuildAndStart, so an address with port 0 gets a free port that can be
  // read afterwards. It stays 0 if binding fails.
  builder.AddListeningPort(opts_.address, *creds, &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) return common::Error::New("gateway simulator: cannot listen on " + opts_.address);
  Print("gateway simulator listening on port " + std::to_string(port_) +
        (opts_.tlsCert.empty() ? "" : opts_.tlsClientCa.empty() ? " (TLS)" : " (TLS, client certificates required)"));
  // Started last, because a file change goes through SetInstance to the service's hubs.
  if (!opts_.instanceFile.empty()) watcher_ = std::thread([this] { WatchInstanceFile(); });
  return {};
}

void GatewaySim::Stop() {
  {
    std::lock_guard lk(mu_);
    // Makes a repeated call return at once, so the destructor may follow an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
  }
  watcherWake_.notify_all();
  // Joined without mu_, which the watcher needs in order to finish, and before the server shuts
  // down, since the watcher may still be pushing a start request.
  if (watcher_.joinable()) watcher_.join();
  // An immediate deadline cancels the open streams, whose handlers are blocked reading.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  if (server_) server_->Wait();
}

// Callers do not hold mu_ here, so a print callback may use the accessors.
void GatewaySim::Print(const std::string& line) const {
  if (opts_.print) {
    opts_.print(line);
  } else {
    std::cout << "[gateway] " << line << std::endl;
  }
}

// The change runs with mu_ held, so it works on the fields directly and must not call methods that
// lock. Waiters are notified after the lock is freed.
void GatewaySim::Observe(const std::function<void()>& change) {
  {
    std::lock_guard lk(mu_);
    change();
  }
  changed_.notify_all();
}

// One counter serves all kinds, so ids are unique across streams: after schema-4 comes start-5.
std::string GatewaySim::NextRequestId(const char* kind) {
  std::lock_guard lk(mu_);
  return std::string(kind) + "-" + std::to_string(++nextId_);
}

std::string GatewaySim::Instance() const {
  std::lock_guard lk(mu_);
  return instance_;
}

// Takes effect from the next health check. It does not wake waiters, as it changes an answer and
// not an observation.
void GatewaySim::SetHealth(Status status, std::vector<HealthError> errors) {
  std::lock_guard lk(mu_);
  health_ = status;
  healthErrors_ = std::move(errors);
}

void GatewaySim::SetRecordAnswer(RecordAnswer a) {
  std::lock_guard lk(mu_);
  recordAnswer_ = std::move(a);
}

void GatewaySim::SetInstance(std::string json) {
  {
    std::lock_guard lk(mu_);
    instance_ = json;
  }
  // Sent after the lock is freed, because RequestStart takes it for the id. The result is ignored:
  // with no start stream open, the stored instance goes out when one opens. Before Start there is
  // no service and the text is only stored.
  if (service_) (void)RequestStart(json);
}

// Compares modification time and size at each interval. Time is in nanoseconds, so 2 s and 5 ns
// become 2000000005, and two edits within one second still differ. A missing file has the stamp
// -1, -1.
void GatewaySim::WatchInstanceFile() {
  auto stamp = [&]() -> std::pair<int64_t, int64_t> {
    struct stat st {};
    if (stat(opts_.instanceFile.c_str(), &st) != 0) return {-1, -1};
    return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
  };
  auto last = stamp();
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Has no predicate: an early wake only brings the next check forward, and stopping_ is tested
    // right after it.
    watcherWake_.wait_for(lk, opts_.watchInterval);
    if (stopping_) break;
    auto now = stamp();
    if (now == last) continue;
    last = now;
    // Reading, Print and SetInstance run unlocked, since SetInstance takes mu_ itself. If the file
    // has vanished the read fails and the old instance stays; its return changes the stamp again
    // and triggers a new read.
    lk.unlock();
    auto text = ReadFile(opts_.instanceFile);
    if (text.ok()) {
      Print("instance file changed: " + opts_.instanceFile);
      SetInstance(InstanceFromFile(text.value()));
    }
    lk.lock();
  }
}

namespace {

template <class Hub, class Msg>
common::Result<std::string> Push(Hub& hub, const Msg& m, const char* kind) {
  // Having no stream to send to is an error, so a test does not wait for a result that cannot
  // come. The id is used up either way.
  if (hub.Broadcast(m) == 0) return common::Error::New(std::string("no open ") + kind + " stream");
  return m.request();
}

}  // namespace

common::Result<std::string> GatewaySim::RequestSchema() {
  wire::SchemaRequest m;
  m.set_request(NextRequestId("schema"));
  Print("sending schema request " + m.request());
  return Push(service_->schema, m, "schema");
}

// Sends the given configuration without storing it, so streams opened later still get the one held
// in instance_.
common::Result<std::string> GatewaySim::RequestStart(const std::string& config) {
  wire::StartRequest m;
  m.set_request(NextRequestId("start"));
  m.set_config(config);
  Print("sending start request " + m.request() + " (" + std::to_string(config.size()) + " bytes)");
  return Push(service_->start, m, "start");
}

common::Result<std::string> GatewaySim::RequestRun(const std::string& table, const std::string& id,
                                                   const std::string& serialNo, const std::string& command) {
  wire::RunRequest m;
  m.set_request(NextRequestId("run"));
  m.set_tableid(table);
  m.set_id(id);
  m.set_serialno(serialNo);
  m.set_command(command);
  Print("sending run request " + m.request());
  return Push(service_->run, m, "run");
}

common::Result<std::string> GatewaySim::RequestWriteTag(const std::string& table, const std::string& id,
                                                        const std::string& serialNo, const std::string& command) {
  wire::RunRequest m;
  m.set_request(NextRequestId("writeTag"));
  m.set_tableid(table);
  m.set_id(id);
  m.set_serialno(serialNo);
  m.set_command(command);
  Print("sending writeTag request " + m.request());
  return Push(service_->writeTag, m, "writeTag");
}

common::Result<std::string> GatewaySim::RequestBatchRun(const std::string& table, const std::vector<std::string>& ids,
                                                        const std::string& serialNo, const std::string& command) {
  wire::BatchRunRequest m;
  m.set_request(NextRequestId("batchRun"));
  m.set_tableid(table);
  // One request carries all the ids, so a single request id covers the whole batch.
  for (const auto& id : ids) m.add_id(id);
  m.set_serialno(serialNo);
  m.set_command(command);
  Print("sending batchRun request " + m.request());
  return Push(service_->batchRun, m, "batchRun");
}

common::Result<std::string> GatewaySim::RequestDebug(const std::string& data) {
  wire::Debug m;
  m.set_request(NextRequestId("debug"));
  m.set_data(data);
  Print("sending debug request " + m.request());
  return Push(service_->debug, m, "debug");
}

common::Result<std::string> GatewaySim::RequestHttpProxy(const std::string& type, const std::string& headers,
                                                         const std::string& data) {
  wire::HttpProxyRequest m;
  m.set_request(NextRequestId("httpProxy"));
  m.set_type(type);
  m.set_headers(headers);
  m.set_data(data);
  Print("sending httpProxy request " + m.request());
  return Push(service_->httpProxy, m, "httpProxy");
}

// This and the next three accessors return copies made under the lock, so a caller can go through
// them while streams keep adding entries.
std::vector<StreamResult> GatewaySim::Results() const {
  std::lock_guard lk(mu_);
  return results_;
}

std::vector<StreamOpen> GatewaySim::Opens() const {
  std::lock_guard lk(mu_);
  return opens_;
}

std::vector<RecordCall> GatewaySim::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

uint64_t GatewaySim::HealthChecks() const {
  std::lock_guard lk(mu_);
  return healthChecks_;
}

// The names are those recorded in StreamOpen. An unknown name gives 0, as does a call before
// Start.
size_t GatewaySim::OpenStreams(const std::string& stream) const {
  if (!service_) return 0;
  if (stream == "schema") return service_->schema.Open();
  if (stream == "start") return service_->start.Open();
  if (stream == "run") return service_->run.Open();
  if (stream == "writeTag") return service_->writeTag.Open();
  if (stream == "batchRun") return service_->batchRun.Open();
  if (stream == "debug") return service_->debug.Open();
  if (stream == "httpProxy") return service_->httpProxy.Open();
  return 0;
}

bool GatewaySim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // Stream counts change without a notification; poll them alongside the observations.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    // Runs without mu_ because predicates call accessors such as Results, which lock it. It is
    // tried before the time check, so it runs at least once even with a zero timeout.
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // A change that arrives between the predicate and this wait is missed as a signal, but the 20
    // ms limit brings the next check soon after.
    changed_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// Searches from the oldest result, so the first one stored for the id is returned. On timeout the
// value is empty, and a result that arrived before the call is found at once.
std::optional<StreamResult> GatewaySim::WaitResult(const std::string& request, std::chrono::milliseconds timeout) const {
  std::optional<StreamResult> found;
  WaitFor(
      [&] {
        for (const auto& r : Results()) {
          if (r.request == request) {
            found = r;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace brisklet::gatewaysim
