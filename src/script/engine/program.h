// Program: a script compiled once and run in any number of VMs, on any thread.
//
// Compile() parses the source on the calling thread (so syntax errors surface there, with their
// line) and keeps the compiled form in two shapes: the engine's compiled program for the calling
// thread's engine context, and its serialised form. A VM on another thread gets the compiled
// program decoded from that serialised form once per engine context, the first time it runs the
// program there; decoding skips parsing and costs a few milliseconds for the whole library set.
// So a program is parsed exactly once per process, whichever threads run it.
//
// CompileEmbedded is for source text that stays in memory as long as the process (embedded in the
// executable): nothing is serialised, and a VM on another thread gets the program parsed again
// from that text the first time it runs it there. The serialised form is about as large as the
// compiled program itself, a cost a program run on one thread only need not pay.
//
// A Program is immutable and thread-safe. Keep it in a shared_ptr for as long as VMs may run it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brisklet::script::engine {

namespace detail {
struct ProgramImpl;
}

class Program {
 public:
  // Compiles `source` (UTF-8) as non-strict global code. `name` is the file name that errors and
  // stack traces show. A syntax error comes back as its message with name, line and column.
  static common::Result<std::shared_ptr<const Program>> Compile(std::string_view source, std::string name);
  // Compile for `source` that outlives every use of the program (see above).
  static common::Result<std::shared_ptr<const Program>> CompileEmbedded(std::string_view source, std::string name);

  const std::string& name() const;

  // Internal: the engine's view of the program.
  const std::shared_ptr<detail::ProgramImpl>& impl() const { return impl_; }
  explicit Program(std::shared_ptr<detail::ProgramImpl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<detail::ProgramImpl> impl_;
};

}  // namespace brisklet::script::engine
