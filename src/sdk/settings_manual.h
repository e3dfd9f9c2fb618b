// The settings table (settings_table.h) as documentation: the README's settings table and the
// settings section of the brisklet(8) man page are both made from it, so neither can drift.
#pragma once

#include <string>

namespace brisklet::sdk::settings {

// The Markdown table "| Key | Default | Meaning |", one row per key, in table order.
std::string MarkdownTable();

// The roff of the man page's settings: one tagged paragraph per key (its environment variable,
// type, default and what it allows).
std::string ManPageSettings();

}  // namespace brisklet::sdk::settings
