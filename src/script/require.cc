#include "script/require.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_reader.h"

namespace script {

namespace fs = std::filesystem;
using engine::HostCall;
using engine::HostResult;
using engine::Value;

Registry& Registry::Instance() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

common::Result<std::shared_ptr<const engine::Program>> Registry::FileProgram(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::Errorf("cannot read module %s", path);
  std::stringstream text;
  text << in.rdbuf();
  // The wrapper stays on the first line, so line numbers in errors match the file.
  std::string source;
  if (fs::path(path).extension() == ".json") {
    source = "(function (exports, require, module) { module.exports = " + text.str() + "\n})";
  } else {
    source = "(function (exports, require, module, __filename, __dirname) {" + text.str() + "\n})";
  }
  auto program = engine::Program::Compile(source, path);
  if (!program) return program.error();
  files_.emplace(path, *program);
  return *program;
}

std::shared_ptr<const engine::Program> Registry::BuiltinProgram(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = builtins_.find(name); it != builtins_.end()) return it->second;
  const char* source = BuiltinSource(name);
  if (source == nullptr) return nullptr;
  auto program = engine::Program::Compile(source, "builtin:" + name);
  if (!program) return nullptr;  // our own sources compile; a failure here is a build defect
  builtins_.emplace(name, *program);
  return *program;
}

namespace {

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> AsFile(const fs::path& p) {
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path candidate = p;
    candidate += ext;
    if (IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> AsIndex(const fs::path& dir) {
  for (const char* name : {"index.js", "index.json"}) {
    if (IsFile(dir / name)) return dir / name;
  }
  return std::nullopt;
}

std::optional<fs::path> AsDirectory(const fs::path& dir) {
  fs::path manifest = dir / "package.json";
  if (IsFile(manifest)) {
    std::ifstream in(manifest, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::Parse(text.str());
    if (doc && doc->is_object() && doc->contains("main") && (*doc)["main"].is_string()) {
      fs::path main = (dir / (*doc)["main"].get<std::string>()).lexically_normal();
      if (auto f = AsFile(main)) return f;
      if (auto f = AsIndex(main)) return f;
    }
  }
  return AsIndex(dir);
}

std::optional<fs::path> Resolve(const std::string& name, const fs::path& baseDir) {
  bool pathLike = name == "." || name == ".." || name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 ||
                  name.rfind('/', 0) == 0;
  if (pathLike) {
    fs::path p = (name[0] == '/' ? fs::path(name) : baseDir / name).lexically_normal();
    if (auto f = AsFile(p)) return f;
    return AsDirectory(p);
  }
  for (fs::path dir = baseDir;; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      fs::path p = dir / "node_modules" / name;
      if (auto f = AsFile(p)) return f;
      if (auto f = AsDirectory(p)) return f;
    }
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return std::nullopt;
}

Value NewRequireAt(engine::Vm& vm, Registry& registry, const fs::path& baseDir, const Value& cache);

// Runs a module file in the VM and returns its exports; the module object is cached first, so
// modules that require each other see each other's partial exports, as in Node.js.
common::Result<Value> LoadFile(engine::Vm& vm, Registry& registry, const fs::path& file, const Value& cache) {
  std::string path = file.string();
  auto program = registry.FileProgram(path);
  if (!program) return program.error();
  auto wrapper = vm.Run(**program);
  if (!wrapper) return wrapper.error();

  Value module = vm.NewObject();
  Value exports = vm.NewObject();
  (void)vm.Set(module, "exports", exports);
  (void)vm.Set(module, "id", vm.NewString(path));
  (void)vm.Set(module, "filename", vm.NewString(path));
  (void)vm.Set(module, "loaded", Value::Bool(false));
  if (common::Error err = vm.Set(cache, path, module)) return err;

  std::string dir = file.parent_path().string();
  Value args[] = {exports, NewRequireAt(vm, registry, file.parent_path(), cache), module, vm.NewString(path),
                  vm.NewString(dir)};
  auto ran = vm.Call(*wrapper, exports, args);
  if (!ran) {
    (void)vm.Delete(cache, path);
    return ran.error();
  }
  (void)vm.Set(module, "loaded", Value::Bool(true));
  return vm.Get(module, "exports");
}

common::Result<Value> LoadBuiltin(engine::Vm& vm, Registry& registry, const std::string& name, const Value& cache,
                                  const Value& require) {
  std::string key = "builtin:" + name;
  auto cached = vm.Get(cache, key);
  if (!cached) return cached.error();
  if (!cached->IsUndefined()) return *cached;
  auto program = registry.BuiltinProgram(name);
  auto exports = InstantiateBuiltin(vm, name, *program, require);
  if (!exports) return exports.error();
  if (common::Error err = vm.Set(cache, key, *exports)) return err;
  return *exports;
}

Value NewRequireAt(engine::Vm& vm, Registry& registry, const fs::path& baseDir, const Value& cache) {
  return vm.NewFunction(
      "require",
      [&registry, baseDir](HostCall& call) -> HostResult {
        engine::Vm& v = call.vm();
        auto nameValue = v.ToString(call.Arg(0));
        if (!nameValue) return HostResult::Throw(nameValue.error().Text());
        std::string name = *nameValue;
        if (!call.Has(0) || call.Arg(0).IsNullish() || name.empty()) return HostResult::Throw("Invalid module");
        Value cache = call.Data();

        std::string builtin = name.rfind("node:", 0) == 0 ? name.substr(5) : name;
        if (BuiltinSource(builtin) != nullptr) {
          auto exports = LoadBuiltin(v, registry, builtin, cache, NewRequireAt(v, registry, baseDir, cache));
          if (!exports) return HostResult::Throw(exports.error().Text());
          return *exports;
        }

        std::optional<fs::path> file = Resolve(name, baseDir);
        if (!file) return HostResult::Throw("Cannot find module '" + name + "'");
        auto module = v.Get(cache, file->string());
        if (!module) return HostResult::Throw(module.error().Text());
        if (module->IsObject()) {
          auto exports = v.Get(*module, "exports");
          if (!exports) return HostResult::Throw(exports.error().Text());
          return *exports;
        }
        auto exports = LoadFile(v, registry, *file, cache);
        if (!exports) return HostResult::Throw(exports.error().Text());
        return *exports;
      },
      1, cache);
}

}  // namespace

Value NewRequire(engine::Vm& vm, Registry& registry) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  return NewRequireAt(vm, registry, cwd, vm.NewObject());
}

}  // namespace script
