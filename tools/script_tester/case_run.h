// Running cases files: every case of a file through one tester in order (a case with `fresh`
// gets a new VM and context store), the mismatches of each, the readable report, JUnit XML and
// the file rewritten with what was observed (--update).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "script_tester/case_check.h"
#include "script_tester/case_file.h"

namespace brisklet::scripttester {

struct CaseResult {
  std::string name;
  std::vector<Mismatch> mismatches;
  json::Doc observed;
  bool clockFixed = false;  // the case ran on a fixed clock
};

struct FileResult {
  std::string path;
  std::string error;  // the file could not be read or its script not run; no case ran
  std::vector<CaseResult> cases;
};

struct RunOptions {
  std::optional<int64_t> now;  // --now: the clock of cases that fix none themselves
  std::string sender = "127.0.0.1:50000";
  std::string project = "default";
  std::string group;
  int64_t timeoutSeconds = 5;
  unsigned logLevel = 4;
  bool strict = false;
};

// Runs the cases of `file`. `out` receives the readable report as it goes.
FileResult RunCaseFile(const CaseFile& file, const RunOptions& options, std::string& out);

// What the report ends with: the files that could not run, if any, then "N passed, M failed".
std::string CasesSummary(const std::vector<FileResult>& results);

// JUnit XML: a test suite per file, a test case per case, a failure per failing case.
std::string JunitXml(const std::vector<FileResult>& results);

// The file's text with what was observed: in each case, a checked field that failed, and each of
// records, points, published and error that it lacks, take the observation; the fields that held
// stay as written. A case without a fixed clock gets no message "time". YAML keeps the order of
// keys and the comment lines the file starts with; other comments are lost (yaml-cpp does not
// keep them). A .json file is written as JSON.
std::string UpdatedFile(const CaseFile& file, const FileResult& result);

}  // namespace brisklet::scripttester
