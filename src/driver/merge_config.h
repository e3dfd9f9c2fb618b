// The merge that turns a table's devices into effective devices: each device's data points
// (its own first, then the table's it does not already have), its custom id, and the table's id and
// project in place of the device's own.
#pragma once

#include <string_view>
#include <vector>

#include "driver/instance_config.h"

namespace brisklet::driver {

// Returns `table` with every device replaced by its effective device; the table's own id, project
// and configuration come back unchanged.
//
// For each device:
// - data points: with tags of its own, the device's tags in their order (duplicates kept), then
//   each table tag whose id is not there yet (the first of several table tags with one id);
//   without tags of its own, the table's tags as they are;
// - custom id: "customID" without surrounding white space, the device id when that leaves nothing;
// - ModelId = the table's id, ProjectId = the table's project (the device's own values are not
//   used), commands: the device's own.
//
// Every table gets this treatment, with or without table-level data points: a device of a table
// without data points keeps only its own tags, but is still reachable under its trimmed custom id
// and still published under its table.
Model MergeConfig(Model table);

// The rules above for one device, for code that keeps the effective device in its own form:
// the data points of a device with `own` ones in a table with `table` ones, and its custom id (a
// view of `dev`).
std::vector<entity::Tag> EffectiveTags(std::vector<entity::Tag> own, const std::vector<entity::Tag>& table);
std::string_view EffectiveCustomId(const Device& dev);

}  // namespace brisklet::driver
