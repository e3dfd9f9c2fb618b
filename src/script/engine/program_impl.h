// The engine side of a Program: its serialised form (or its embedded source) and the compiled
// copies per engine context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "script/engine/context.h"
#include "script/engine/sm.h"

namespace brisklet::script::engine::detail {

struct ProgramImpl : std::enable_shared_from_this<ProgramImpl> {
  std::string name;
  JS::TranscodeBuffer serialised;  // written once by Compile, then only read
  std::string_view embedded;       // CompileEmbedded: the source, compiled again for other contexts

  // The compiled program for `ctx`, decoded from the serialised form (or compiled from the
  // embedded source) on first use there; null with an exception pending when that fails.
  RefPtr<JS::Stencil> StencilFor(Context& ctx);
  // Drops the copy of a context that is going away.
  void Forget(uint64_t contextId);
  void Adopt(Context& ctx, RefPtr<JS::Stencil> stencil);

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, RefPtr<JS::Stencil>>> compiled_;
};

}  // namespace brisklet::script::engine::detail
