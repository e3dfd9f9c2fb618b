/*
 * Merges a table into its devices: MergeConfig runs both helpers on each device, then overwrites
 * its model and project with the table's.
 */
#include "driver/merge_config.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.h"

namespace brisklet::driver {
std::vector<entity::Tag> EffectiveTags(std::vector<entity::Tag> own, const std::vector<entity::Tag>& table) {
  if (own.empty()) return table;
  if (table.empty()) return own;
  std::unordered_set<std::string_view> seen;
  seen.reserve(own.size() + table.size());
  for (const auto& t : own) seen.insert(t.ID);
  std::vector<const entity::Tag*> added;
  for (const auto& t : table) {
    // The insert succeeds only for a new id: own tags a, b and table tags b, c, c give a, b, c.
    if (seen.insert(t.ID).second) added.push_back(&t);
  }
  // `seen` views the ids of `own`: grow `own` only once it is no longer consulted.
  own.reserve(own.size() + added.size());
  for (const entity::Tag* t : added) own.push_back(*t);
  return own;
}

std::string_view EffectiveCustomId(const Device& dev) {
  std::string_view cid = text::TrimSpace(dev.Config.Settings.CustomId);
  return cid.empty() ? std::string_view(dev.Id) : cid;
}

Model MergeConfig(Model table) {
  for (Device& dev : table.Devices) {
    dev.Config.Tags = EffectiveTags(std::move(dev.Config.Tags), table.Config.Tags);
    // The view may point into the very string being assigned, so a separate std::string is built
    // first.
    dev.Config.Settings.CustomId = std::string(EffectiveCustomId(dev));
    dev.ModelId = table.Id;
    dev.ProjectId = table.ProjectId;
  }
  return table;
}

}  // namespace brisklet::driver
