// A cases file: the datagrams a decoder is run on and what must come of each, kept beside the
// script in the author's repository. YAML (JSON is read as YAML too):
//
//   script: parser.js            # relative to this file; or the instance's parseHandler
//   instance: instance.json      # optional: without it no device is configured
//   now: 2024-05-01T12:00:00Z    # optional fixed clock for every case (ISO 8601 or epoch ms)
//   sender: 127.0.0.1:50000      # optional default sender (client.remoteAddr)
//   cases:
//     - name: temp ok
//       data: 01 00d7 01e0       # exactly one of data (hex), base64, file (relative path)
//       now: 1714564800000       # this case's clock
//       fresh: true              # a new VM and context store instead of the previous case's
//       records: [...]           # what the handler returned
//       points: [...]            # device, table, time, fields (as handed to publishing),
//                                # values (after scaling and range rules, from the message)
//       published: [...]         # topic and message
//       log: [...]               # lines in order: "substring", {regex: ...}, {level, module, msg}
//       error: "..."             # what dropped the datagram (substring); null: nothing did
//       ok: true                 # the tester's own verdict
//
// Any field left out is not checked, nor is a key left out of a record, point or message; the
// maps of data-point values ("values", "fields") are compared whole. One element of the
// "datagrams" of the tester's --json output is a case as it stands ("origin" names it). Unknown
// keys, wrong types and unreadable inputs are errors naming the file and line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "common/json_reader.h"

namespace brisklet::scripttester {

struct Case {
  std::string name;  // "name", else "origin", else "#<n>"
  int line = 0;      // of the case in the file, from 1
  bool fresh = false;
  std::optional<int64_t> now;
  std::string sender;  // empty: the file's
  std::string origin;  // where the datagram came from, as the text report names it
  std::vector<uint8_t> data;
  json::Doc expect;  // object: the checked fields, as they stand in the file
};

struct CaseFile {
  std::string path;
  std::string script;    // resolved against the file's directory; empty: the instance's
  std::string instance;  // resolved likewise; empty: none
  std::optional<int64_t> now;
  std::string sender;  // empty: the tester's default
  std::vector<Case> cases;
  YAML::Node root;   // the document as read, for --update
  std::string head;  // the comment lines the file starts with, kept by --update
};

// Reads and checks a cases file. Errors read "FILE:LINE: what".
common::Result<CaseFile> LoadCaseFile(const std::string& path);

// "2024-05-01T12:00:00Z", "2024-05-01T20:00:00.250+08:00", "2024-05-01" (UTC; so is a time
// without an offset) or milliseconds since the epoch: the epoch milliseconds.
common::Result<int64_t> ParseInstant(std::string_view text);

// A plain YAML scalar as JSON would read it: null, true/false, numbers; quoted scalars and
// anything else are text.
json::Doc YamlToJson(const YAML::Node& node);

}  // namespace brisklet::scripttester
