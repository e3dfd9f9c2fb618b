// The "%+v" text of the settings record, as the debug dump "配置: %+v" prints it, built from the
// settings table: every row with a place in the dump, nested as its dump name says. Passwords (and
// the passphrases of TLS keys) are never printed: a set one shows as "******", an empty one stays
// empty so that a missing password is still visible.
#include <memory>
#include <string>
#include <vector>

#include "sdk/config.h"
#include "sdk/settings.h"
#include "sdk/settings_table.h"

namespace brisklet::sdk {

namespace {

// One "{Name:value ...}" level of the dump; a child is a value or a nested record.
struct Node {
  std::string name;
  std::string value;
  std::vector<std::unique_ptr<Node>> children;

  Node& Child(std::string_view childName) {
    for (auto& c : children) {
      if (c->name == childName) return *c;
    }
    children.push_back(std::make_unique<Node>());
    children.back()->name = std::string(childName);
    return *children.back();
  }
  std::string Render(bool plus) const {
    std::string out = "{";
    for (size_t i = 0; i < children.size(); ++i) {
      const Node& c = *children[i];
      if (i) out += ' ';
      if (plus) out += c.name + ":";
      out += c.children.empty() ? c.value : c.Render(plus);
    }
    return out + "}";
  }
};

}  // namespace

std::string FormatValue(const ConfigDump& d, bool plus) {
  LoadedSettings l;
  l.config = d.config;
  l.groupId = d.group;
  Node root;
  for (const settings::Setting& row : settings::Table()) {
    if (row.dumpName == nullptr) continue;
    Node* n = &root;
    std::string_view path = row.dumpName;
    for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
      n = &n->Child(path.substr(0, dot));
    }
    Node& leaf = n->Child(path);
    leaf.value = row.to.show(l, plus ? settings::Style::DumpPlus : settings::Style::Dump);
    if (row.secret && !leaf.value.empty()) leaf.value = "******";
  }
  return root.Render(plus);
}

}  // namespace brisklet::sdk
