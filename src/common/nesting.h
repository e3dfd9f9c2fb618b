// How deeply documents and values from outside may nest.
//
// JSON documents (gateway requests, the instance configuration, the settings file), values handed
// back by scripts and the copies made of them are walked recursively: by our readers and writers,
// by the JSON library's copy and serialisation, and by the script engine's conversions. A
// document nested deeper than this is refused with an error where it enters, so that no walk can
// run a thread out of stack. No real configuration or record comes near it.
#pragma once

namespace brisklet::common {

inline constexpr int kMaxNestingDepth = 1000;

}  // namespace brisklet::common
