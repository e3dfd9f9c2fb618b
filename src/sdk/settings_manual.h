// The settings table (settings_table.h) as documentation: the README's settings table and the
// settings section of the brisklet(8) man page are both made from it, so neither can drift.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace brisklet::sdk::settings {

// The Markdown table "| Key | Default | Meaning |", one row per key, in table order.
std::string MarkdownTable();

// The roff of the man page's settings: one tagged paragraph per key (its environment variable,
// type, default and what it allows).
std::string ManPageSettings();

// brisklet(8): the synopsis and options from `cli` (the program's command line), the settings
// from the table, and the environment, files, signals and exit statuses.
std::string ManPage(const CLI::App& cli, std::string_view version);

}  // namespace brisklet::sdk::settings
