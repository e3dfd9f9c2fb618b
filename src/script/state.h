// `_state`: a per-VM object whose properties live in a host-side map. Values are converted to host
// values when stored and back to script values when read, so a stored object is a copy.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/any.h"
#include "script/engine/host.h"
#include "script/engine/vm.h"

namespace brisklet::script {

class StateMap : public engine::HostObject {
 public:
  std::optional<engine::Value> Get(engine::Vm& vm, std::string_view key) override;
  common::Error Set(engine::Vm& vm, std::string_view key, const engine::Value& value) override;
  void Delete(std::string_view key) override;
  bool Has(std::string_view key) override;
  std::vector<std::string> Keys() override;

 private:
  std::map<std::string, common::Any, std::less<>> values_;
};

}  // namespace brisklet::script
