// The link factory the entry point hands to the application (sdk::NewApp): it makes this
// subsystem's Client, dialling the gateway of `config` ("driverGrpc") and keeping `group` up to
// date from the start stream. `config` and `group` must outlive every link made.
#pragma once

#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/group_id.h"

namespace brisklet::platform {

sdk::LinkFactory NewLinkFactory(const sdk::Config& config, sdk::GroupId& group);

}  // namespace brisklet::platform
