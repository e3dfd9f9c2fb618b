// The App record operations: handed unchanged to the platform link, which validates them and
// makes the gateway call. Before the link exists they fail instead of reporting success.
#include "sdk/app.h"

namespace brisklet::sdk {
namespace {

Error NoLink() { return Error::New("驱动管理连接未启动"); }

}  // namespace

Error Application::WriteEvent(const Context& ctx, const entity::Event& event) {
  auto l = link();
  return l ? l->WriteEvent(ctx, event) : NoLink();
}

Error Application::RunLog(const Context& ctx, const entity::Log& log) {
  auto l = link();
  return l ? l->RunLog(ctx, log) : NoLink();
}

Error Application::FindDevice(const Context& ctx, const std::string& table, const std::string& id, Any& ret) {
  auto l = link();
  return l ? l->FindDevice(ctx, table, id, ret) : NoLink();
}

Error Application::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                   const std::map<std::string, Any>& data) {
  auto l = link();
  if (!l) return NoLink();
  entity::TableData td;
  td.TableID = table;
  td.ID = id;
  td.Data = data;
  // The gateway's answer is not the driver's business here; only success or failure is.
  Any answer;
  return l->UpdateTableData(ctx, td, answer);
}

}  // namespace brisklet::sdk
