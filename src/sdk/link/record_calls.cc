// The platform record calls: validate, encode the record, one unary call on the current link,
// check the gateway's answer. Nothing is retried or queued; errors go back to the caller.
#include "common/json_reader.h"
#include "sdk/entity/entity_json.h"
#include "sdk/link/client.h"
#include "sdk/link/metadata.h"
#include "sdk/link/status.h"

namespace brisklet::platform {
namespace {

using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const wire::Request&, wire::Response*);

// The caller's context governs the call: its deadline, and cancellation with the link.
template <class Req, class Call>
common::Result<wire::Response> Invoke(const std::shared_ptr<Generation>& gen, const Context& ctx, const Req& req,
                                        Call call) {
  // The generation is null before the link starts and again once Stop() has finished. The caller's
  // shared pointer keeps the stub and call set alive even if a restart replaces the generation
  // during the call.
  if (!gen || !gen->cli) return Error::New("rpc error: code = Unavailable desc = no connection to the gateway");
  grpc::ClientContext cc;
  ApplyDeadline(ctx, cc);
  // Declared after `cc` so that it is destroyed first: the context leaves the set before it dies,
  // and Cancel() cannot reach a dead one. On a generation already closed, registering cancels the
  // call at once.
  CallSet::Registration reg(gen->calls, &cc);
  wire::Response resp;
  grpc::Status st = call(*gen->cli, &cc, req, &resp);
  if (!st.ok()) return StatusError(st);
  // A call can succeed as an RPC and still be refused by the gateway; the refusal's text is in
  // info().
  if (!resp.status()) return Error::New(resp.info());
  return resp;
}

// Shared path of the calls that send a JSON record under a project; `method` selects the RPC. A
// record that cannot be encoded returns its error before anything is sent.
template <class T>
common::Result<wire::Response> SendRecord(const std::shared_ptr<Generation>& gen, const Context& ctx,
                                            const std::string& project, const T& rec, Method method) {
  auto data = entity::ToJson(rec);
  if (!data.ok()) return data.error();
  wire::Request req;
  req.set_project(project);
  req.set_data(std::move(data.value()));
  return Invoke(gen, ctx, req, [method](Stub& s, grpc::ClientContext* c, const wire::Request& r,
                                        wire::Response* out) { return (s.*method)(c, r, out); });
}

}  // namespace

Error Client::WriteEvent(const Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return Error::New("表、设备或事件ID为空");
  // Only success or failure matters here, so the answer's result text is dropped.
  return SendRecord(current(), ctx, config_.Project, event, &Stub::Event).error();
}

Error Client::RunLog(const Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return Error::New("流水号为空");
  return SendRecord(current(), ctx, config_.Project, log, &Stub::CommandLog).error();
}

Error Client::UpdateTableData(const Context& ctx, const entity::TableData& data, common::Any& result) {
  if (data.TableID.empty() || data.ID.empty()) return Error::New("表或记录id为空");
  auto resp = SendRecord(current(), ctx, config_.Project, data, &Stub::UpdateTableData);
  if (!resp.ok()) return resp.error();
  auto doc = json::Parse(resp->result());
  if (!doc.ok()) return doc.error();
  // Assigned only after the answer has parsed, so `result` keeps its old value on every error
  // path.
  result = json::ToAny(*doc);
  return {};
}

Error Client::FindDevice(const Context& ctx, const std::string& table, const std::string& id, common::Any& ret) {
  if (id.empty()) return Error::New("设备ID为空");
  // The lookup has a request type of its own, keyed by service and not by project, so it goes to
  // Invoke directly instead of through SendRecord.
  wire::TableDataRequest req;
  req.set_service(config_.ServiceID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  auto resp = Invoke(current(), ctx, req,
                     [](Stub& s, grpc::ClientContext* c, const wire::TableDataRequest& r, wire::Response* out) {
                       return s.FindTableData(c, r, out);
                     });
  if (!resp.ok()) return resp.error();
  auto doc = json::Parse(resp->result());
  // The prefix tells an unreadable answer apart from a failed call, whose error is returned
  // unchanged above.
  if (!doc.ok()) return Error::Errorf("解析请求结果错误, %v", doc.error());
  ret = json::ToAny(*doc);
  return {};
}

}  // namespace brisklet::platform
