/*
 * Tests Range with tables of rules, previous values and raw values, each row naming the complete
 * RangeResult it expects. Simple builds a rule with two bounds, while List builds one with a
 * method and conditions, and which of the two is used decides the path taken inside Range.
 * RunRange then feeds the rows through and compares whole results. The tests go from missing input
 * to the simple range, the list of valid values, the boundaries derived from a default condition,
 * and the list of invalid values.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sdk/convert/convert.h"

namespace brisklet::convert {
namespace {

using entity::Range;
using entity::RangeCondition;
using std::nullopt;
using opt = std::optional<double>;
using optD = std::optional<Decimal>;

// Takes the shortest decimal, so D(0.11) is exactly 0.11 and the percentage rows work out without
// binary error.
Decimal D(double v) { return Decimal::FromDouble(v); }

// Sets both bounds, which is what sends Range to the simple path; the method stays empty.
Range Simple(double min, double max, std::string active, opt fixedValue = nullopt) {
  Range r;
  r.MinValue = min;
  r.MaxValue = max;
  r.Active = std::move(active);
  r.FixedValue = fixedValue;
  return r;
}

// "range" conditions take `min` and `max`, while "less" and "greater" take `value`; the rows leave
// the unused ones as nullopt.
RangeCondition Cond(std::string mode, std::string condition, opt min, opt max, opt value, bool def = false,
                    std::string label = "") {
  return RangeCondition{std::move(mode), std::move(condition), min, max, value, def, std::move(label)};
}

// Leaves MinValue and MaxValue unset, because with both present Range would ignore the method and
// the conditions.
Range List(std::string method, std::vector<RangeCondition> conds, std::string active, std::string invalidAction = "",
           opt fixedValue = nullopt) {
  Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(invalidAction);
  r.FixedValue = fixedValue;
  return r;
}

struct Case {
  std::string name;
  std::optional<Range> range;
  optD prev;
  optD raw;
  // Written in the order new value, raw value kept, label, save flag. An empty {} stands for no
  // value, nothing kept and no saving.
  RangeResult want;
};

void RunRange(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The qualifier is needed because the using-declaration above makes plain Range mean the
    // entity type here.
    RangeResult got = convert::Range(c.range, c.prev, c.raw);
    // Doubles are compared exactly, so a computed boundary such as 0.105 must be the very double
    // that the literal denotes.
    EXPECT_EQ(got, c.want) << c.name << ": got " << FormatValue(got, true) << ", want " << FormatValue(c.want, true);
  }
}

// Without a raw value the result is empty, and without a range the value passes unchanged. An
// unknown method also passes it but leaves the save flag false, whereas "valid" or "invalid" with
// an empty list passes it with the flag true.
TEST(Range, AbsentInputsAndRules) {
  RunRange({
      {"no raw value", Simple(0, 100, "discard"), nullopt, nullopt, {}},
      {"no range", nullopt, D(1), D(7.5), {7.5, nullopt, "", false}},
      {"unknown method", List("other", {Cond("number", "less", nullopt, nullopt, 0)}, "discard"), nullopt, D(5),
       {5, nullopt, "", false}},
      {"method but no bounds or list", List("valid", {}, "discard"), nullopt, D(5), {5, nullopt, "", true}},
      {"invalid list empty", List("invalid", {}, "discard"), nullopt, D(5), {5, nullopt, "", true}},
  });
}

// Both bounds belong to the range, so 0 and 100 pass in [0, 100]. Outside it, "boundary" gives the
// nearer bound (120 becomes 100, -1 becomes 0) and "latest" gives the previous value, or none if
// there is no previous. Actions match by exact case, so "Boundary" counts as unknown and the value
// stays.
TEST(Range, SimpleRangeReplacesOutsideValues) {
  RunRange({
      {"upper bound inclusive", Simple(0, 100, "discard"), nullopt, D(100), {100, nullopt, "", false}},
      {"lower bound inclusive", Simple(0, 100, "discard"), nullopt, D(0), {0, nullopt, "", false}},
      {"boundary high", Simple(0, 100, "boundary"), nullopt, D(120), {100, nullopt, "", false}},
      {"boundary low", Simple(0, 100, "boundary"), nullopt, D(-1), {0, nullopt, "", false}},
      {"fixed", Simple(0, 100, "fixed", -1), nullopt, D(120), {-1, nullopt, "", false}},
      {"fixed without fixedValue", Simple(0, 100, "fixed"), nullopt, D(120), {120, nullopt, "", false}},
      {"discard", Simple(0, 100, "discard"), nullopt, D(120), {nullopt, nullopt, "", false}},
      {"latest without previous", Simple(0, 100, "latest"), nullopt, D(120), {nullopt, nullopt, "", false}},
      {"latest with previous", Simple(0, 100, "latest"), D(42), D(120), {42, nullopt, "", false}},
      {"unknown action keeps the value", Simple(0, 100, "Boundary"), nullopt, D(120), {120, nullopt, "", false}},
      {"simple range wins over a method", [] {
         // 500 fails the list's condition too and would be discarded on either path; the save
         // flag, false here and true for a list, shows that the simple range was used.
         Range r = Simple(0, 100, "discard");
         r.Method = "valid";
         r.Conditions = {Cond("number", "greater", nullopt, nullopt, 1000)};
         return r;
       }(), nullopt, D(500), {nullopt, nullopt, "", false}},
      {"0.30000000000000004 lies above 0.3", Simple(0, 0.3, "boundary"), nullopt, D(0.30000000000000004),
       {0.3, nullopt, "", false}},
      {"0.1f equals the bound 0.1", Simple(0, 0.1, "discard"), nullopt, Decimal::FromFloat(0.1f),
       {0.1, nullopt, "", false}},
  });
}

// One matching condition is enough to accept the value. A condition that lacks its previous value,
// its operand or a known mode does not match, and a rate also needs a previous value other than 0.
// Rates are percentages of the previous value: from 0.1 to 0.11 is exactly 10 in decimals, while
// in doubles 0.11 - 0.1 is not quite 0.01 and would miss [10, 10].
TEST(Range, ListOfValidValues) {
  const RangeCondition inRange = Cond("number", "range", 0, 100, nullopt);
  // With "save" a rejected raw value is kept beside its replacement: 150 after 42 gives {42, 150}.
  // Without a previous value, "latest" keeps 150 itself, unlike the simple range, which gives
  // none.
  const Range latestSave = List("valid", {inRange}, "latest", "save");
  RunRange({
      {"valid value", latestSave, D(42), D(50), {50, nullopt, "", true}},
      {"latest replaces and saves the raw", latestSave, D(42), D(150), {42, 150, "", true}},
      {"latest without previous keeps the value", latestSave, nullopt, D(150), {150, 150, "", true}},
      {"raw kept only with save", List("valid", {inRange}, "latest"), D(42), D(150), {42, nullopt, "", true}},
      {"fixed", List("valid", {inRange}, "fixed", "", 7), nullopt, D(150), {7, nullopt, "", true}},
      {"fixed without value", List("valid", {inRange}, "fixed"), nullopt, D(150), {nullopt, nullopt, "", true}},
      {"discard", List("valid", {inRange}, "discard", "save"), nullopt, D(150), {nullopt, 150, "", true}},
      {"unknown action", List("valid", {inRange}, "other"), nullopt, D(150), {nullopt, nullopt, "", true}},
      {"any matching condition validates",
       List("valid", {Cond("number", "less", nullopt, nullopt, 0), Cond("number", "greater", nullopt, nullopt, 10)},
            "discard"),
       nullopt, D(11), {11, nullopt, "", true}},
      {"rate/less boundary: +30% capped at +20%",
       List("valid", {Cond("rate", "less", nullopt, nullopt, 20, true)}, "boundary"), D(100), D(130),
       {120, nullopt, "", true}},
      {"delta/less boundary", List("valid", {Cond("delta", "less", nullopt, nullopt, 10, true)}, "boundary"), D(10),
       D(25), {20, nullopt, "", true}},
      {"rate with previous 0 is skipped: invalid",
       List("valid", {Cond("rate", "less", nullopt, nullopt, 1000)}, "fixed", "", -1), D(0), D(5),
       {-1, nullopt, "", true}},
      {"rate without previous is skipped", List("valid", {Cond("rate", "less", nullopt, nullopt, 1000)}, "discard"),
       nullopt, D(5), {nullopt, nullopt, "", true}},
      {"delta without previous is skipped",
       List("valid", {Cond("delta", "range", -5, 5, nullopt)}, "latest"), nullopt, D(5), {5, nullopt, "", true}},
      {"unknown mode never matches", List("valid", {Cond("Number", "range", 0, 100, nullopt)}, "discard"), nullopt,
       D(5), {nullopt, nullopt, "", true}},
      {"less without value never matches", List("valid", {Cond("number", "less", nullopt, nullopt, nullopt)}, "discard"),
       nullopt, D(-5), {nullopt, nullopt, "", true}},
      {"range with one bound never matches", List("valid", {Cond("number", "range", 0, nullopt, nullopt)}, "discard"),
       nullopt, D(5), {nullopt, nullopt, "", true}},
      {"rate is exact in decimals: +10% of 0.1 is inside [10, 10]",
       List("valid", {Cond("rate", "range", 10, 10, nullopt)}, "discard"), D(0.1), D(0.11), {0.11, nullopt, "", true}},
  });
}

// The replacement is the edge of the condition flagged as default, on the side where the value
// lies. Delta edges are added to the previous value (100 + 5 = 105), and rate edges scale it (200
// plus 10% = 220). If the previous value is missing, or is 0 for a rate, the raw value stays; with
// no default, or one of unknown mode or condition, there is no value. When several are flagged the
// last one counts, so 150 stays and is not cut to 100.
TEST(Range, BoundaryFromTheDefaultCondition) {
  auto boundary = [](RangeCondition c) { return List("valid", {std::move(c)}, "boundary"); };
  RunRange({
      {"number/range high", boundary(Cond("number", "range", 0, 100, nullopt, true)), nullopt, D(150),
       {100, nullopt, "", true}},
      {"number/range low", boundary(Cond("number", "range", 0, 100, nullopt, true)), nullopt, D(-3),
       {0, nullopt, "", true}},
      {"number/greater gives its value", boundary(Cond("number", "greater", nullopt, nullopt, 10, true)), nullopt,
       D(3), {10, nullopt, "", true}},
      {"delta/range high", boundary(Cond("delta", "range", -5, 5, nullopt, true)), D(100), D(120),
       {105, nullopt, "", true}},
      {"delta/range low", boundary(Cond("delta", "range", -5, 5, nullopt, true)), D(100), D(80),
       {95, nullopt, "", true}},
      {"delta without previous keeps the value", boundary(Cond("delta", "range", -5, 5, nullopt, true)), nullopt,
       D(80), {80, nullopt, "", true}},
      {"rate/range high", boundary(Cond("rate", "range", -10, 10, nullopt, true)), D(200), D(300),
       {220, nullopt, "", true}},
      {"rate/range low", boundary(Cond("rate", "range", -10, 10, nullopt, true)), D(200), D(100),
       {180, nullopt, "", true}},
      {"rate/greater", boundary(Cond("rate", "greater", nullopt, nullopt, 5, true)), D(0.1), D(0.1),
       {0.105, nullopt, "", true}},
      {"rate with previous 0 keeps the value", boundary(Cond("rate", "range", -10, 10, nullopt, true)), D(0), D(3),
       {3, nullopt, "", true}},
      {"no default condition", boundary(Cond("number", "range", 0, 100, nullopt, false)), nullopt, D(150),
       {nullopt, nullopt, "", true}},
      {"unknown mode of the default", boundary(Cond("other", "range", 0, 100, nullopt, true)), nullopt, D(150),
       {nullopt, nullopt, "", true}},
      {"unknown condition of the default", boundary(Cond("number", "between", 0, 100, nullopt, true)), nullopt, D(150),
       {nullopt, nullopt, "", true}},
      {"the last flagged condition is the default, even when skipped",
       List("valid",
            {Cond("number", "range", 0, 100, nullopt, true), Cond("delta", "less", nullopt, nullopt, 1, true)},
            "boundary"),
       nullopt, D(150), {150, nullopt, "", true}},
  });
}

// Here a match means the value is bad: the action applies and the label of the matching condition
// is reported. Without a match the value passes and the label stays empty. "boundary" has no edge
// to offer in this list and gives no value. For 20 after 0 both conditions of the last row match,
// and the first one supplies the label "A".
TEST(Range, ListOfInvalidValues) {
  // The label "L" shows in the results whether this condition was the one that matched.
  const RangeCondition over = Cond("number", "greater", nullopt, nullopt, 1000, false, "L");
  RunRange({
      {"match replaced by fixed", List("invalid", {over}, "fixed", "", 0), nullopt, D(1500), {0, nullopt, "L", true}},
      {"no match keeps the value", List("invalid", {over}, "fixed", "", 0), nullopt, D(900), {900, nullopt, "", true}},
      {"save keeps the raw", List("invalid", {over}, "discard", "save"), nullopt, D(1500), {nullopt, 1500, "L", true}},
      {"boundary gives no value", List("invalid", {over}, "boundary"), nullopt, D(1500), {nullopt, nullopt, "L", true}},
      {"latest", List("invalid", {over}, "latest"), D(3), D(1500), {3, nullopt, "L", true}},
      {"latest without previous", List("invalid", {over}, "latest"), nullopt, D(1500), {1500, nullopt, "L", true}},
      {"first match labels",
       List("invalid", {Cond("number", "greater", nullopt, nullopt, 10, false, "A"), Cond("delta", "greater", nullopt, nullopt, 1, false, "B")},
            "discard"),
       D(0), D(20), {nullopt, nullopt, "A", true}},
  });
}

}  // namespace
}  // namespace brisklet::convert
