#include "sdk/link/result.h"

#include "sdk/entity/entity_json.h"

namespace brisklet::platform {

entity::GrpcResult MakeResult(const common::Result<common::Any>& r) {
  entity::GrpcResult out;
  if (r.ok()) {
    out.Code = 200;
    out.Result = r.value();
  } else {
    out.Code = 400;
    out.Error = r.error().Text();
  }
  return out;
}

entity::GrpcResult MakeResult(const common::Error& err) {
  entity::GrpcResult out;
  // An empty Error tests false, so success becomes 200 with no value set.
  out.Code = err ? 400 : 200;
  if (err) out.Error = err.Text();
  return out;
}

entity::GrpcResult SupersededResult(const std::string& newer) {
  entity::GrpcResult out;
  out.Code = 200;
  out.Result = common::Any(common::Any::Map{{"applied", common::Any(false)}, {"supersededBy", common::Any(newer)}});
  return out;
}

std::string EncodeResult(const entity::GrpcResult& r) {
  auto text = entity::ToJson(r);
  if (!text.ok()) return {};
  return std::move(text.value());
}

}  // namespace brisklet::platform
