// `require`: a CommonJS module loader over one process-wide registry.
//
// The registry knows the built-in modules `console` and `util`; any other name is a file of the
// local file system, found the usual CommonJS way: "./x", "../x" and "/x" relative to the
// requiring module's folder (the working folder at the top level), trying x, x.js, x.json, then
// x/package.json's "main" and x/index.js, x/index.json; a bare name is looked up in node_modules
// folders from the requiring module's folder up to the root, then in each module folder. Each
// file is read and compiled once per process; each VM runs it once and keeps its
// `module.exports` (so a module is a singleton within a VM, as in Node.js). JSON files export
// their parsed content.
//
// Scripts come from the platform, so require reads only what the operator put in the module
// folders (script.modulePaths): a name that leads elsewhere (an absolute path, "..", a symbolic
// link pointing out) is refused before anything outside is opened, and only .js and .json files
// are modules. The errors name the module, never a file's content.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "script/engine/program.h"
#include "script/engine/vm.h"

namespace brisklet::script {

class Registry {
 public:
  // The process's registry. Process-wide because a module is compiled once for the VMs of every
  // thread (compiled programs are shared across the engine's contexts, like the libraries of
  // factory.h), and because every VM the factory makes gets its `require` from here, wherever it
  // is made. The entry point sets the module folders once (script.modulePaths) before the first VM.
  static Registry& Instance();

  // The folders modules may come from; relative ones are taken from the working folder. Until
  // set: the working folder's node_modules.
  void SetModuleFolders(const std::vector<std::string>& folders);
  struct Folder {
    std::filesystem::path path;       // absolute, lexically normal
    std::filesystem::path canonical;  // symbolic links resolved (as far as the folder exists)
  };
  std::vector<Folder> ModuleFolders();

  // The compiled program of a module file; read and compiled on first use.
  common::Result<std::shared_ptr<const engine::Program>> FileProgram(const std::string& path);
  // The compiled program of a built-in module, or null for an unknown name.
  std::shared_ptr<const engine::Program> BuiltinProgram(const std::string& name);

 private:
  std::mutex mu_;
  std::optional<std::vector<Folder>> folders_;
  std::map<std::string, std::shared_ptr<const engine::Program>> files_;
  std::map<std::string, std::shared_ptr<const engine::Program>> builtins_;
};

// A new `require` function for `vm` resolving relative names from the working folder. All
// require functions of a VM share its module cache.
engine::Value NewRequire(engine::Vm& vm, Registry& registry);

// Built-in modules (console.cc): the exports of `name` for `vm`, made from its compiled program;
// `require` is the VM's require function (console uses util through it).
common::Result<engine::Value> InstantiateBuiltin(engine::Vm& vm, const std::string& name,
                                                 const engine::Program& program, const engine::Value& require);
// Source of a built-in module's program, or nullptr for an unknown name.
const char* BuiltinSource(const std::string& name);

}  // namespace brisklet::script
