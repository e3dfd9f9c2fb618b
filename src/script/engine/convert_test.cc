// Host <-> script value conversion.
#include <gtest/gtest.h>

#include <cmath>

#include "script/engine/vm.h"

namespace brisklet::script::engine {
namespace {

using common::Any;

// Checks conversion in both directions against a real Vm. Each test gets a fresh Vm from SetUp, so
// globals left by one test cannot affect another. Export tests evaluate a source text and compare
// the host value or the exact error text; import tests hand a host value to a script as a global
// and let the script describe what it sees. The tables keep the edge cases together, and each
// failure message names the source that caused it.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Vm::New();
    // A fatal failure here makes the test framework skip the test body, so the tests can use `vm`
    // without checking it.
    ASSERT_TRUE(r.ok());
    vm = std::move(r.value());
  }
  // The ASSERT macros need a function returning void, so this one uses EXPECT. A failed export
  // returns null, which could equal a wanted null; the EXPECT is then what fails the test.
  Any ExportOf(std::string_view src) {
    auto v = vm->Eval(src);
    EXPECT_TRUE(v.ok()) << src << ": " << v.error().Text();
    auto a = vm->Export(*v);
    EXPECT_TRUE(a.ok()) << src << ": " << a.error().Text();
    return a.ok() ? *a : Any();
  }
  std::unique_ptr<Vm> vm;
};

TEST_F(ConvertTest, ExportTable) {
  struct Case {
    std::string src;
    Any want;
  };
  // The numbers sit on both sides of the integer rule: 2 ** 53 is the largest that becomes int64,
  // while 2 ** 60 stays a double. Byte-sized views give bytes, but a Uint16Array gives a list,
  // because 513 does not fit a byte.
  std::vector<Case> cases = {
      {"undefined", Any()},
      {"null", Any()},
      {"true", Any(true)},
      {"42", Any(int64_t{42})},
      {"-7", Any(int64_t{-7})},
      {"1.5", Any(1.5)},
      {"2 ** 53", Any(int64_t{9007199254740992})},
      {"2 ** 60", Any(1152921504606846976.0)},
      {"-0", Any(-0.0)},
      {"'温度 ok'", Any("温度 ok")},
      {"'\\ud83d\\ude00'", Any("\xF0\x9F\x98\x80")},
      {"'\\ud83d'", Any("\xEF\xBF\xBD")},  // a lone surrogate has no UTF-8 form
      {"(function () {})", Any()},
      {"Symbol('x')", Any()},
      {"10n", Any(int64_t{10})},
      {"[1, 'a', null, [true]]", Any(Any::List{Any(int64_t{1}), Any("a"), Any(), Any(Any::List{Any(true)})})},
      {"new Uint8Array([1, 2, 255])", Any(common::Bytes{1, 2, 255})},
      {"new Uint8Array([9, 8, 7, 6]).subarray(1, 3)", Any(common::Bytes{8, 7})},
      {"new Uint8Array([1, 2]).buffer", Any(common::Bytes{1, 2})},
      {"new Uint16Array([1, 513])", Any(Any::List{Any(int64_t{1}), Any(int64_t{513})})},
      {"new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6))", Any("2024-01-02T03:04:05.006Z")},
      {"new Date(NaN)", Any()},
      {"({ b: 1, a: { c: [] }, f: function () {} })",
       Any(Any::Map{{"a", Any(Any::Map{{"c", Any(Any::List{})}})}, {"b", Any(int64_t{1})}, {"f", Any()}})},
      {"Object.defineProperty({ v: 1 }, 'hidden', { value: 2, enumerable: false })",
       Any(Any::Map{{"v", Any(int64_t{1})}})},
      {"new Error('x')", Any(Any::Map{})},
  };
  for (const Case& c : cases) {
    Any got = ExportOf(c.src);
    EXPECT_TRUE(got == c.want || (c.want.IsFloat() && got.IsFloat() && std::signbit(got.AsFloat64())))
        << c.src << " -> " << common::FormatValue(got, true) << ", want " << common::FormatValue(c.want, true);
  }
}

// The export enters `a` at depth 0 and a.self at depth 1, then meets `a` again at depth 2 while it
// is still on the path.
TEST_F(ConvertTest, ExportOfACycleFails) {
  auto v = vm->Eval("var a = { name: 'a' }; a.self = { back: a }; a");
  ASSERT_TRUE(v.ok());
  auto r = vm->Export(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cannot export the value: it contains a cycle");
  // Shared, non-cyclic references are fine.
  auto shared = vm->Eval("var s = { n: 1 }; ({ x: s, y: s })");
  EXPECT_TRUE(vm->Export(*shared).ok());
}

TEST_F(ConvertTest, ExportOfValuesNestedTooDeeplyFails) {
  // What a handler may hand back: 100000 arrays or objects, one inside the other.
  for (const char* src : {"var a = []; for (var i = 0; i < 100000; i++) a = [a]; a",
                          "var o = {}; for (var i = 0; i < 100000; i++) o = { o: o }; o"}) {
    auto v = vm->Eval(src);
    ASSERT_TRUE(v.ok()) << src;
    // The number mode changes only how numbers are exported, so the depth error must be the same
    // in both.
    for (auto numbers : {NumberExport::IntegersAsInt64, NumberExport::AlwaysFloat64}) {
      auto r = vm->Export(*v, numbers);
      ASSERT_FALSE(r.ok()) << src;
      EXPECT_EQ(r.error().Text(), "cannot export the value: nested too deeply") << src;
    }
  }
  // As deep as a document may be is fine.
  auto ok = vm->Eval("var b = 1; for (var i = 0; i < 1000; i++) b = [b]; b");
  // The arrays occupy depths 0 to 999. The innermost 1 is a primitive and returns before the depth
  // is tested.
  EXPECT_TRUE(vm->Export(*ok).ok());
}

TEST_F(ConvertTest, ExportWithinAByteLimit) {
  struct Case {
    std::string src;
    size_t maxBytes;
    bool fits;
  };
  // Each value costs 1 byte plus its text or bytes, and keys cost their length. With 12 shared
  // arrays of 1 MiB, the fourth already exceeds 4 MiB because of the small charges before it. A
  // string of 2^20 characters costs 2^20 + 1, so the limit one byte higher fits exactly. The last
  // record costs only 34 of its 100 bytes.
  const Case cases[] = {
      // One typed array shared by many records counts for every record it is in.
      {"var b = new Uint8Array(1 << 20); var r = []; for (var i = 0; i < 12; i++) r.push({ v: { x: b } }); r",
       4 << 20, false},
      {"var b = new Uint8Array(1 << 20); [{ v: { x: b } }, { v: { x: b } }]", 4 << 20, true},
      {"new Uint8Array(1000).buffer", 999, false},
      {"'x'.repeat(1 << 20)", 1 << 20, false},
      {"'x'.repeat(1 << 20)", (1 << 20) + 1, true},
      {"'温'.repeat(1000)", 2000, false},  // three UTF-8 bytes a character
      {"new Array(100000).fill(1.5)", 50000, false},
      {"new Float64Array(100000)", 50000, false},
      {"({ ['k'.repeat(1000)]: 1 })", 500, false},
      {"[{ id: 'dev-1', values: { temp: 21.5, on: true, name: 'pump' } }]", 100, true},
  };
  for (const Case& c : cases) {
    auto v = vm->Eval(c.src);
    ASSERT_TRUE(v.ok()) << c.src;
    auto bounded = vm->Export(*v, NumberExport::AlwaysFloat64, {}, c.maxBytes);
    if (c.fits) {
      ASSERT_TRUE(bounded.ok()) << c.src << ": " << bounded.error().Text();
      // A limit that is not reached must leave the result unchanged.
      EXPECT_TRUE(*bounded == *vm->Export(*v, NumberExport::AlwaysFloat64)) << c.src;
    } else {
      ASSERT_FALSE(bounded.ok()) << c.src;
      EXPECT_EQ(bounded.error().Text(), "cannot export the value: larger than " + std::to_string(c.maxBytes) + " bytes")
          << c.src;
    }
  }
}

TEST_F(ConvertTest, ExportOfAThrowingGetterFails) {
  // Creating the object does not run the getter; the export does, when it reads x. The text is
  // then searched rather than compared, since only the script's message matters here.
  auto v = vm->Eval("({ get x() { throw new Error('getter broke'); } })");
  auto r = vm->Export(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("getter broke"), std::string::npos);
}

TEST_F(ConvertTest, ImportRoundTrip) {
  // Covers a narrow integer, one beyond 32 bits, bytes including zero, and both a set and a null
  // reference.
  Any host(Any::Map{
      {"i8", Any(int8_t{-8})},
      {"u64", Any(uint64_t{1} << 40)},
      {"f32", Any(1.5f)},
      {"text", Any("数据")},
      {"bytes", Any(common::Bytes{0xAA, 0x00, 0xFF})},
      {"list", Any(Any::List{Any(true), Any()})},
      {"ref", Any::Ref(Any("target"))},
      {"nullRef", Any::NullRef()},
  });
  Value v = vm->Import(host);
  ASSERT_TRUE(vm->SetGlobal("h", v).ok());
  // The null checks are made with === inside the script, because join() would turn null into an
  // empty string. References arrive as their targets, and all 8 keys must be enumerable to be
  // counted.
  auto check = vm->Eval(
      "[h.i8, h.u64, h.f32, h.text, h.bytes instanceof Uint8Array, Array.from(h.bytes).join(':'),"
      " Array.isArray(h.list), h.list[1] === null, h.ref, h.nullRef === null, Object.keys(h).length].join('|')");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*vm->ToString(*check), "-8|1099511627776|1.5|数据|true|170:0:255|true|true|target|true|8");
  auto back = vm->Export(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->Find("text"), Any("数据"));
  EXPECT_EQ(*back->Find("bytes"), Any(common::Bytes{0xAA, 0x00, 0xFF}));
  // The unsigned type does not survive the round trip: the script holds a plain number, and 2^40
  // comes back as int64.
  EXPECT_EQ(*back->Find("u64"), Any(int64_t{1} << 40));
}

TEST_F(ConvertTest, StringsWithInvalidUtf8BecomeReplacementCharacters) {
  // The literal is split because \xFFb would be read as one longer escape. FF is invalid by
  // itself, while E4 BD begins a three-byte character that is cut off, and the two bytes together
  // give one replacement character.
  Value s = vm->NewString(std::string_view("a\xFF" "b\xE4\xBD", 5));
  EXPECT_EQ(*vm->ToString(s), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(ConvertTest, ToIntegerAndNumber) {
  struct Case {
    std::string src;
    int64_t want;
  };
  // Fractions are cut toward zero, so -3.9 gives -3. 'x' converts to NaN and then to 0, and values
  // beyond int64 are clamped to its ends.
  std::vector<Case> cases = {{"3.9", 3}, {"-3.9", -3}, {"NaN", 0}, {"'12'", 12}, {"'x'", 0},
                             {"1e30", INT64_MAX}, {"-1e30", INT64_MIN}, {"null", 0}, {"true", 1}};
  for (const Case& c : cases) {
    auto v = vm->Eval(c.src);
    auto i = vm->ToInteger(*v);
    ASSERT_TRUE(i.ok()) << c.src;
    EXPECT_EQ(*i, c.want) << c.src;
  }
  auto bad = vm->Eval("({ valueOf() { throw new Error('no number'); } })");
  // An exception in valueOf must surface as an error, not as NaN or 0.
  EXPECT_FALSE(vm->ToNumber(*bad).ok());
}

TEST_F(ConvertTest, Json) {
  auto v = vm->Eval("({ id: 'dev42', values: { temp: 25.1, ok: true, text: '温度\\ud83d\\ude00' }, skip: undefined })");
  auto j = vm->ToJson(*v);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->has_value());
  // The property holding undefined is omitted, and the escaped surrogate pair comes out as one
  // four-byte UTF-8 character.
  EXPECT_EQ(**j, "{\"id\":\"dev42\",\"values\":{\"temp\":25.1,\"ok\":true,\"text\":\"温度\xF0\x9F\x98\x80\"}}");
  // A value without a JSON form is a success with no text, which callers must tell apart from an
  // error.
  auto none = vm->ToJson(Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto cyclic = vm->Eval("var c = {}; c.c = c; c");
  EXPECT_FALSE(vm->ToJson(*cyclic).ok());
}

TEST_F(ConvertTest, Bytes) {
  Value u8 = vm->NewUint8Array(common::Bytes{1, 2, 3, 4});
  Value plain = vm->NewByteArray(common::Bytes{5, 6});
  ASSERT_TRUE(vm->SetGlobal("u8", u8).ok());
  ASSERT_TRUE(vm->SetGlobal("plain", plain).ok());
  // The two constructors differ in kind: `plain` must be a real Array, with join() and
  // Array.isArray working as for any script array.
  EXPECT_EQ(*vm->ToString(*vm->Eval("u8.length + ':' + Array.isArray(plain) + ':' + plain.join()")), "4:true:5,6");
  auto buffer = vm->Get(u8, "buffer");
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(vm->ArrayBufferLength(*buffer), std::optional<size_t>(4));
  EXPECT_EQ(vm->ArrayBufferBytes(*buffer, 1, 2), std::optional<common::Bytes>(common::Bytes{2, 3}));
  // Offset 3 plus length 2 ends at 5, past the 4 bytes; the range is refused, not shortened.
  EXPECT_EQ(vm->ArrayBufferBytes(*buffer, 3, 2), std::nullopt);
  // A view is not an ArrayBuffer, even though it has one.
  EXPECT_EQ(vm->ArrayBufferLength(u8), std::nullopt);
  // Only the window of the view counts, so the 7 before its start is left out.
  EXPECT_EQ(vm->ViewBytes(*vm->Eval("new Uint8Array([7, 8, 9]).subarray(1)")),
            std::optional<common::Bytes>(common::Bytes{8, 9}));
  EXPECT_EQ(vm->ViewBytes(plain), std::nullopt);
}

}  // namespace
}  // namespace brisklet::script::engine
