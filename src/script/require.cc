#include "script/require.h"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "common/json_reader.h"

namespace brisklet::script {

namespace fs = std::filesystem;
using engine::HostCall;
using engine::HostResult;
using engine::Value;

Registry& Registry::Instance() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

// The lock is held while reading and compiling, so two threads asking for the same path compile it
// once. Failures are not stored, and the next call tries again. The key is the path as spelled, so
// callers should pass the normalized one from Resolver.
common::Result<std::shared_ptr<const engine::Program>> Registry::FileProgram(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::Errorf("cannot read module %s", path);
  std::stringstream text;
  text << in.rdbuf();
  // The wrapper stays on the first line, so line numbers in errors match the file.
  std::string source;
  // JSON is compiled as the right side of an assignment. In both wrappers the newline before the
  // closing brace keeps a last line such as "// end" from commenting the brace out.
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

// `p` made absolute (from the working folder) and lexically normal, without a trailing separator.
fs::path Normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) abs = fs::path("/") / p;
  abs = abs.lexically_normal();
  // "/a/b/" stays "/a/b/" when normalized and ends in an empty component, which would keep Below
  // from matching "/a/b/c"; the parent path drops it.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// Whether `p` is `folder` or lies below it, comparing path components.
bool Below(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

void Registry::SetModuleFolders(const std::vector<std::string>& folders) {
  std::vector<Folder> out;
  for (const std::string& f : folders) {
    if (f.empty()) continue;
    Folder folder;
    folder.path = Normal(f);
    std::error_code ec;
    folder.canonical = fs::weakly_canonical(folder.path, ec);
    if (ec) folder.canonical = folder.path;
    out.push_back(std::move(folder));
  }
  std::lock_guard<std::mutex> lk(mu_);
  // An empty list counts as set: the node_modules default then no longer applies, and no file can
  // be resolved.
  folders_ = std::move(out);
}

std::vector<Registry::Folder> Registry::ModuleFolders() {
  {
    // This lock must end before SetModuleFolders is called, as that takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lk(mu_);
    if (folders_) return *folders_;
  }
  SetModuleFolders({"node_modules"});
  std::lock_guard<std::mutex> lk(mu_);
  return *folders_;
}

namespace {

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool ModuleExtension(const fs::path& p) { return p.extension() == ".js" || p.extension() == ".json"; }

// Finds the file a module name stands for, looking only where the module folders allow.
class Resolver {
 public:
  // NotFound lets the search go on to the next candidate; the other outcomes end it.
  enum class Outcome { Found, NotFound, Outside, NotAModule };
  struct Resolution {
    Outcome outcome = Outcome::NotFound;
    fs::path file;
  };

  explicit Resolver(std::vector<Registry::Folder> folders) : folders_(std::move(folders)) {}

  Resolution Resolve(const std::string& name, const fs::path& baseDir) const {
    bool pathLike = name == "." || name == ".." || name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 ||
                    name.rfind('/', 0) == 0;
    if (pathLike) {
      // From "/m/app", "../lib/x" becomes "/m/lib/x", so the check below sees where the name
      // really leads.
      fs::path p = Normal(name[0] == '/' ? fs::path(name) : baseDir / name);
      // Refused before the file system is asked anything about a place outside.
      if (!LexicallyInside(p)) return {Outcome::Outside, {}};
      Resolution r = AsFile(p);
      // A file wins over a folder: with both lib.js and lib/ present, "./lib" loads lib.js.
      return r.outcome != Outcome::NotFound ? r : AsDirectory(p);
    }
    // A bare name may climb as well: "a/../../b" normalizes to "../b" and would leave any folder
    // it is joined to.
    if (fs::path n = fs::path(name).lexically_normal(); !n.empty() && *n.begin() == "..") {
      return {Outcome::Outside, {}};
    }
    std::vector<fs::path> candidates;
    // From "/m/app" the candidates are /m/app/node_modules, /m/node_modules and /node_modules,
    // nearest first. The root is added before the loop ends, and a folder itself called
    // node_modules gets no second one inside.
    for (fs::path dir = Normal(baseDir);; dir = dir.parent_path()) {
      if (dir.filename() != "node_modules") candidates.push_back(dir / "node_modules" / name);
      if (dir == dir.root_path() || dir.empty()) break;
    }
    for (const auto& f : folders_) candidates.push_back(f.path / name);
    for (const fs::path& c : candidates) {
      fs::path p = c.lexically_normal();
      // Skipped, not refused: the walk up to the root normally passes through folders above the
      // module folders.
      if (!LexicallyInside(p)) continue;
      Resolution r = AsFile(p);
      if (r.outcome == Outcome::NotFound) r = AsDirectory(p);
      if (r.outcome != Outcome::NotFound) return r;
    }
    return {Outcome::NotFound, {}};
  }

 private:
  bool LexicallyInside(const fs::path& p) const {
    for (const auto& f : folders_) {
      if (Below(p, f.path)) return true;
    }
    return false;
  }

  // The real location of an existing file (symbolic links followed) must be inside too.
  Resolution Checked(const fs::path& file) const {
    std::error_code ec;
    fs::path real = fs::canonical(file, ec);
    if (ec) return {Outcome::NotFound, {}};
    for (const auto& f : folders_) {
      // The result keeps the path as found, not the real one, so the cache key and __filename do
      // not change when a link is followed.
      if (Below(real, f.canonical)) return {Outcome::Found, file};
    }
    return {Outcome::Outside, {}};
  }

  // Where `p` really is: every symbolic link on the way followed, also one whose target does not
  // exist (which canonical paths leave as they are). Empty for a loop of links, which leads
  // nowhere.
  static fs::path RealLocation(fs::path p) {
    for (int links = 0; links < kMaxLinks; ++links) {
      std::error_code ec;
      fs::path real = fs::weakly_canonical(p, ec);
      if (ec) return {};
      // weakly_canonical stops at the first component that does not exist: a dangling link there
      // still says where the name leads.
      fs::path prefix;
      fs::path rest;
      bool followed = false;
      for (const fs::path& part : real) {
        if (followed) {
          rest /= part;
          continue;
        }
        prefix /= part;
        if (fs::is_symlink(fs::symlink_status(prefix, ec))) {
          fs::path target = fs::read_symlink(prefix, ec);
          if (ec) return {};
          prefix = target.is_absolute() ? target : prefix.parent_path() / target;
          followed = true;
        }
      }
      if (!followed) return real;
      p = prefix / rest;
    }
    return {};
  }

  // For a name that found nothing: whether one of the places it was looked for lies outside the
  // module folders once links are followed. Such a name is refused as an escape, whether or not
  // anything is there, as an absolute path outside is.
  Resolution Missing(std::initializer_list<fs::path> probed) const {
    for (const fs::path& p : probed) {
      fs::path real = RealLocation(p);
      if (real.empty()) continue;
      bool inside = false;
      for (const auto& f : folders_) inside = inside || Below(real, f.canonical);
      if (!inside) return {Outcome::Outside, {}};
    }
    return {Outcome::NotFound, {}};
  }

  Resolution AsFile(const fs::path& p) const {
    if (ModuleExtension(p) && IsFile(p)) return Checked(p);
    fs::path js = p, json = p;
    js += ".js";
    json += ".json";
    if (IsFile(js)) return Checked(js);
    if (IsFile(json)) return Checked(json);
    if (IsFile(p)) return {Outcome::NotAModule, {}};
    return Missing({p, js, json});
  }

  Resolution AsIndex(const fs::path& dir) const {
    for (const char* name : {"index.js", "index.json"}) {
      if (IsFile(dir / name)) return Checked(dir / name);
    }
    return Missing({dir / "index.js", dir / "index.json"});
  }

  // As many links as the kernel follows in one path (ELOOP beyond).
  static constexpr int kMaxLinks = 40;

  Resolution AsDirectory(const fs::path& dir) const {
    fs::path manifest = dir / "package.json";
    if (IsFile(manifest)) {
      // The manifest can itself be a link, so it is checked before it is opened.
      Resolution m = Checked(manifest);
      if (m.outcome != Outcome::Found) return m;
      std::ifstream in(manifest, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto doc = json::Parse(text.str());
      // A manifest that does not parse, or has no string "main", is passed over in favour of the
      // index files.
      if (doc && doc->is_object() && doc->contains("main") && (*doc)["main"].is_string()) {
        fs::path main = (dir / (*doc)["main"].get<std::string>()).lexically_normal();
        // "main" can hold ".." or an absolute path, which replaces `dir` when joined, so the place
        // is checked again.
        if (!LexicallyInside(main)) return {Outcome::Outside, {}};
        Resolution r = AsFile(main);
        if (r.outcome == Outcome::NotFound) r = AsIndex(main);
        if (r.outcome != Outcome::NotFound) return r;
      }
    }
    return AsIndex(dir);
  }

  std::vector<Registry::Folder> folders_;
};

// Declared early because LoadFile and NewRequireAt need each other.
Value NewRequireAt(engine::Vm& vm, Registry& registry, const fs::path& baseDir, const Value& cache);

// Runs a module file in the VM and returns its exports; the module object is cached first, so
// modules that require each other see each other's partial exports, as in Node.js.
common::Result<Value> LoadFile(engine::Vm& vm, Registry& registry, const fs::path& file, const Value& cache) {
  std::string path = file.string();
  auto program = registry.FileProgram(path);
  if (!program) return program.error();
  // This only yields the wrapper function; the module's own code runs in the vm.Call below.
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
  // A failed module leaves the cache, so the next require runs it again and does not return its
  // half-filled exports.
  if (!ran) {
    (void)vm.Delete(cache, path);
    return ran.error();
  }
  (void)vm.Set(module, "loaded", Value::Bool(true));
  // Read back from the module object, because the code may have assigned a new value to
  // module.exports.
  return vm.Get(module, "exports");
}

// The cache holds the exports themselves here, not a module object as for files. The "builtin:"
// prefix keeps these keys apart from file paths, which are absolute.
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
        if (!nameValue) return HostResult::Fail(nameValue.error());
        std::string name = *nameValue;
        if (!call.Has(0) || call.Arg(0).IsNullish() || name.empty()) return HostResult::ThrowType("Invalid module");
        Value cache = call.Data();

        std::string builtin = name.rfind("node:", 0) == 0 ? name.substr(5) : name;
        if (BuiltinSource(builtin) != nullptr) {
          auto exports = LoadBuiltin(v, registry, builtin, cache, NewRequireAt(v, registry, baseDir, cache));
          if (!exports) return HostResult::Throw(exports.error().Text());
          return *exports;
        }

        auto resolved = Resolver(registry.ModuleFolders()).Resolve(name, baseDir);
        switch (resolved.outcome) {
          case Resolver::Outcome::Found: break;
          case Resolver::Outcome::NotFound: return HostResult::Throw("Cannot find module '" + name + "'");
          case Resolver::Outcome::Outside:
            return HostResult::Throw("Cannot load module '" + name +
                                     "': it is outside the module folders (script.modulePaths)");
          case Resolver::Outcome::NotAModule:
            return HostResult::Throw("Cannot load module '" + name + "': only .js and .json files can be modules");
        }
        const fs::path* file = &resolved.file;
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

// Each call starts an empty cache, so functions from two calls share no modules. The working
// folder is read now, and a later change of it does not move the starting point.
Value NewRequire(engine::Vm& vm, Registry& registry) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  return NewRequireAt(vm, registry, cwd, vm.NewObject());
}

}  // namespace brisklet::script
