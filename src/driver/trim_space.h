// White-space trimming as the platform's other components do it (Go's strings.TrimSpace): ASCII
// white space and the Unicode White_Space characters (NEL, NO-BREAK SPACE, the U+2000 block,
// ideographic space, ...), so an id copied from a spreadsheet with a no-break space still matches.
#pragma once

#include <string_view>

namespace driver {

// `s` without leading and trailing white space (a view into `s`).
std::string_view TrimSpace(std::string_view s);

}  // namespace driver
