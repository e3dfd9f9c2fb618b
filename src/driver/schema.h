// The driver's schema document: the configuration forms the platform shows for an instance, a
// table (model) and a device of this driver, with the default data-processing script.
//
// The document is a JavaScript object literal in parentheses (it has one trailing comma, so it is
// an expression, not strict JSON); the gateway passes it on unchanged. "__version__" and
// "__sdk_version__" are placeholders the platform fills in, not this program.
#pragma once

#include <string>

namespace brisklet::driver {

// The document, built on first use and never changed afterwards.
const std::string& Schema();
// The default data-processing script offered for a new instance (plain JavaScript source).
const std::string& ParseScript();

}  // namespace brisklet::driver
