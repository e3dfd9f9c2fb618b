// What came of a case against what it expects: the mismatches, each with its path.
#pragma once

#include <string>
#include <vector>

#include "common/json_reader.h"
#include "script_tester/report.h"

namespace brisklet::scripttester {

struct Mismatch {
  std::string path;      // "points[0].values.temp", "log[1]"
  std::string expected;  // as JSON text, or a description ("(absent)", "a line matching /.../")
  std::string actual;
};

// The observation of one datagram in the shape of an element of the --json "datagrams", each
// point also carrying "values": the fields of the message it was published as (after scaling and
// range rules), null when it was not published.
json::Doc Observe(const Outcome& o);

// Every difference between `expect` (the checked fields of a case) and `observed`.
std::vector<Mismatch> Check(const json::Doc& expect, const json::Doc& observed);

// Compact JSON text of a value (invalid UTF-8 shown as U+FFFD).
std::string Show(const json::Doc& v);

}  // namespace brisklet::scripttester
