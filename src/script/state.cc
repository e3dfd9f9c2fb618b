/*
 * Every write exports the script value and every read imports it again, while lookups, deletes and
 * key listing touch only the map.
 */
#include "script/state.h"

namespace brisklet::script {

std::optional<engine::Value> StateMap::Get(engine::Vm& vm, std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return vm.Import(it->second);
}

common::Error StateMap::Set(engine::Vm& vm, std::string_view key, const engine::Value& value) {
  // Export comes before the map is touched, so a value that cannot be converted leaves the key's
  // earlier entry in place.
  auto host = vm.Export(value);
  if (!host) return host.error();
  values_.insert_or_assign(std::string(key), std::move(*host));
  return {};
}

void StateMap::Delete(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

bool StateMap::Has(std::string_view key) { return values_.find(key) != values_.end(); }

std::vector<std::string> StateMap::Keys() {
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  for (const auto& [k, v] : values_) keys.push_back(k);
  return keys;
}

}  // namespace brisklet::script
