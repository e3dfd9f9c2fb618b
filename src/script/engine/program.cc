/*
 * Compiles scripts into SpiderMonkey stencils and gives every engine context that runs a program a
 * copy of its own. Compiling stores the calling context's copy, plus either serialised bytes or a
 * view of the embedded text; StencilFor later finds the copy of a context or makes it from
 * whichever of the two is there. The list of copies is shared between threads under mu_, and the
 * context notes each program it has a copy of, so that Forget can drop it.
 */
#include "script/engine/program.h"

#include "common/format.h"
#include "script/engine/program_impl.h"
#include "script/engine/run.h"

namespace brisklet::script::engine {
namespace detail {
namespace {

RefPtr<JS::Stencil> CompileIn(JSContext* cx, std::string_view source, const std::string& name) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(name.c_str(), 1);
  // Parse every function now: the compiled form is then complete (it is shared with other
  // threads) and a function's first call in a new VM costs no parsing.
  options.setForceFullParse();
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed means the engine reads the caller's bytes in place, so they must stay valid until the
  // compile returns.
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  return JS::CompileGlobalScriptToStencil(cx, options, text);
}

}  // namespace

RefPtr<JS::Stencil> ProgramImpl::StencilFor(Context& ctx) {
  {
    // The lock ends with the search: the embedded path below goes through Adopt, which takes mu_
    // itself, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, stencil] : compiled_) {
      if (id == ctx.id()) return stencil;
    }
  }
  if (serialised.empty()) {
    // Only this thread adds this context's copy, so nobody else can add it meanwhile.
    RefPtr<JS::Stencil> stencil = CompileIn(ctx.cx(), embedded, name);
    if (stencil) Adopt(ctx, stencil);
    return stencil;
  }
  std::lock_guard<std::mutex> lk(mu_);
  JS::DecodeOptions options;
  JS::TranscodeRange range(serialised.begin(), serialised.length());
  JS::Stencil* raw = nullptr;
  JS::TranscodeResult r = JS::DecodeStencil(ctx.cx(), options, range, &raw);
  if (r != JS::TranscodeResult::Ok || raw == nullptr) {
    // Some decode failures raise no exception. One is reported here so that a null result comes
    // with a pending exception, which Execute's callers turn into an error.
    if (!JS_IsExceptionPending(ctx.cx())) {
      JS_ReportErrorASCII(ctx.cx(), "cannot load the compiled program (code %d)", static_cast<int>(r));
    }
    return nullptr;
  }
  // DecodeStencil hands over a reference already counted; already_AddRefed takes it without
  // counting it again.
  RefPtr<JS::Stencil> stencil = already_AddRefed<JS::Stencil>(raw);
  compiled_.emplace_back(ctx.id(), stencil);
  ctx.decodedPrograms.push_back(weak_from_this());
  return stencil;
}

void ProgramImpl::Adopt(Context& ctx, RefPtr<JS::Stencil> stencil) {
  std::lock_guard<std::mutex> lk(mu_);
  compiled_.emplace_back(ctx.id(), std::move(stencil));
  // The context gets a weak pointer, so it does not keep the program alive.
  ctx.decodedPrograms.push_back(weak_from_this());
}

void ProgramImpl::Forget(uint64_t contextId) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = compiled_.begin(); it != compiled_.end(); ++it) {
    // A context has at most one copy, since StencilFor searches before it adds, so the first match
    // ends the loop.
    if (it->first == contextId) {
      compiled_.erase(it);
      return;
    }
  }
}

}  // namespace detail

namespace {

common::Result<std::shared_ptr<const Program>> CompileProgram(std::string_view source, std::string name,
                                                              bool embedded) {
  auto& ctx = detail::Context::Current();
  JSContext* cx = ctx.cx();
  // Compiling involves no VM; the context's anchor object supplies the realm in which a syntax
  // error is raised and read.
  JSAutoRealm ar(cx, ctx.anchor());

  auto impl = std::make_shared<detail::ProgramImpl>();
  impl->name = std::move(name);
  RefPtr<JS::Stencil> stencil = detail::CompileIn(cx, source, impl->name);
  if (!stencil) return detail::TakeRunError(ctx);
  if (embedded) {
    impl->embedded = source;
    impl->Adopt(ctx, std::move(stencil));
    return std::shared_ptr<const Program>(std::make_shared<Program>(std::move(impl)));
  }

  JS::TranscodeResult r = JS::EncodeStencil(cx, stencil, impl->serialised);
  if (r != JS::TranscodeResult::Ok) {
    if (JS_IsExceptionPending(cx)) return detail::TakeRunError(ctx);
    return common::Error::Errorf("cannot serialise the compiled program %s (code %d)", impl->name,
                                 static_cast<int>(r));
  }
  impl->Adopt(ctx, std::move(stencil));
  return std::shared_ptr<const Program>(std::make_shared<Program>(std::move(impl)));
}

}  // namespace

common::Result<std::shared_ptr<const Program>> Program::Compile(std::string_view source, std::string name) {
  return CompileProgram(source, std::move(name), false);
}

common::Result<std::shared_ptr<const Program>> Program::CompileEmbedded(std::string_view source, std::string name) {
  return CompileProgram(source, std::move(name), true);
}

const std::string& Program::name() const { return impl_->name; }

}  // namespace brisklet::script::engine
