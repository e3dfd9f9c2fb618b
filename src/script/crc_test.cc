// The crc object: check values, table caches, and the catchable errors of bad arguments.
#include <gtest/gtest.h>

#include "common/response_error.h"
#include "script/crc.h"
#include "script/factory.h"
#include "script/test_vm.h"

namespace brisklet::script {
namespace {

using test_support::NewVm;
using test_support::Eval;

// Results are compared as text. The 64-bit ones are compared inside the script instead, because a
// script prints a number that large with its shortest digits, not its exact value.
TEST(Crc, CheckValues) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Empty input shows the start and end steps: Modbus returns its initial 0xFFFF (65535)
  // untouched, while CRC-32 inverts its initial 0xFFFFFFFF at the end and gives 0.
  const Case cases[] = {
      {"crc.checksumModbus(Buffer.from('123456789'))", "19255"},  // 0x4B37
      {"crc.checksumModbus(Buffer.alloc(0))", "65535"},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", "3421780262"},  // 0xCBF43926
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", "3808858755"},  // CRC-32C 0xE3069283
      {"crc.checksum32(Buffer.alloc(0), 0xEDB88320)", "0"},
      // 0xD800000000000000 as a signed 64-bit number; the result is the double nearest 0xB90956C775A41001.
      {"crc.checksum64(Buffer.from('123456789'), -2882303761517117440) === 13333283586479230976", "true"},
      // The same polynomial given as its (exactly representable) unsigned value.
      {"crc.checksum64(Buffer.from('123456789'), 15564440312192434176) === 13333283586479230976", "true"},
      // checksum16 with the reflected table rule: 0xA001 gives CRC-16/MODBUS.
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", "19255"},
      {"crc.checksum16(Buffer.from('123456789'), 0x1A001)", "19255"},  // low 16 bits only
      {"crc.checksum16(Buffer.from('123456789'), 40961.7)", "19255"},  // fraction dropped
      {"crc.checksum16(Buffer.from([1, 2, 3]).subarray(1), 0xA001) === crc.checksum16(Buffer.from([2, 3]), 0xA001)", "true"},
      {"crc.checksum32(Buffer.from('1'), 0xEDB88320)", "2212294583"},
  };
  // One VM serves all cases, so later cases with a known polynomial run on a table that is already
  // cached.
  auto vm = NewVm();
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.src), c.want) << c.src;
}

// Covers both sources of errors: the argument checks in the crc functions, and the Buffer
// conversion that runs after them.
TEST(Crc, BadArgumentsThrowATypeErrorNamingTheFunctionAndLine) {
  struct Case {
    const char* call;
    const char* want;  // the message's start, after the function's name
  };
  // An omitted polynomial reads "nothing" and an explicit undefined reads "undefined", so the two
  // must stay distinct.
  const Case cases[] = {
      {"crc.checksum16(Buffer.from([1]))", "crc.checksum16: 无效的二项式 (got nothing)"},
      {"crc.checksum32(Buffer.from([1]), null)", "crc.checksum32: 无效的二项式 (got null)"},
      {"crc.checksum32(Buffer.from([1]), NaN)", "crc.checksum32: 无效的二项式 (got number)"},
      {"crc.checksum64(Buffer.from([1]), undefined)", "crc.checksum64: 无效的二项式 (got undefined)"},
      {"crc.checksum32('abc', 0xEDB88320)", "crc.checksum32: data 参数不是有效的 Buffer 对象, abc (got string)"},
      {"crc.checksumModbus(42)", "crc.checksumModbus: data 参数不是有效的 Buffer 对象, 42 (got number)"},
      {"crc.checksumModbus()", "crc.checksumModbus: data 参数不是有效的 Buffer 对象, <nil> (got undefined)"},
      // Buffer-like but not convertible: a plain typed array has no offset.
      {"crc.checksum32(new Uint8Array(3), 0xEDB88320)", "crc.checksum32: offset -1 或 length 3 超出 buffer 大小"},
      {"crc.checksumModbus({ buffer: 1 })", "crc.checksumModbus: 参数格式非arrayBuffer"},
      // The data check comes before the polynomial check.
      {"crc.checksum16('x')", "crc.checksum16: data 参数不是有效的 Buffer 对象, x (got string)"},
  };
  auto vm = NewVm();
  // `after` becomes 1 only if the call returned, and `fin` only if the finally block ran, which an
  // uncatchable stop would skip. Resetting all three at the start keeps one case from passing on
  // the leftovers of the previous one.
  ASSERT_TRUE(vm->Eval("var caught, fin, after;"
                       "function guarded(f) {"
                       "  caught = fin = after = 0;"
                       "  try { f(); after = 1; } catch (e) { caught = e; } finally { fin = 1; }"
                       "}")
                  .ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(vm->Eval(std::string("guarded(function () {\n  ") + c.call + ";\n})", "parser").ok()) << c.call;
    EXPECT_EQ(Eval(*vm, "[caught instanceof TypeError, fin, after].join()"), "true,1,0") << c.call;
    std::string message = Eval(*vm, "caught.message");
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // message holds the position.
    EXPECT_EQ(message.rfind(c.want, 0), 0u) << message;
    EXPECT_NE(message.find(" at parser:2:"), std::string::npos) << message;
  }
}

// Comparing the whole text proves that the position appears once, although both the thrown message
// and the report of an uncaught error could carry it. Column 5 is where `checksumModbus` begins,
// after the four characters of `crc.`.
TEST(Crc, UncaughtBadArgumentFailsTheRunNamingTheLineOnce) {
  auto vm = NewVm();
  auto r = vm->Eval("var x = 1;\ncrc.checksumModbus('abc')", "parser");
  ASSERT_FALSE(r.ok());
  // An ordinary exception must not look like a stopped run, which callers tell apart with this
  // test.
  EXPECT_FALSE(engine::IsInterrupted(r.error()));
  EXPECT_EQ(r.error().Text(), "TypeError: crc.checksumModbus: data 参数不是有效的 Buffer 对象, abc (got string) at parser:2:5");
}

TEST(Crc, ConversionErrorKeepsItsResponseCode) {
  auto vm = NewVm();
  // The value of the try statement is that of its last expression, here e.code. A plain Uint8Array
  // passes the buffer check and fails only in the conversion, whose code must survive the trip
  // through the script exception.
  EXPECT_EQ(Eval(*vm, "try { crc.checksum32(new Uint8Array(3), 0xEDB88320) } catch (e) { e.code }"), "100040010");
}

TEST(Crc, TablesAreBuiltOncePerPolynomialAndCache) {
  Crc32 cache;
  const uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(cache.Checksum(data, 0xEDB88320), 0xCBF43926u);
  EXPECT_EQ(cache.Checksum(data, 0xEDB88320), 0xCBF43926u);
  // The second checksum with the same polynomial must reuse the table, so the count stays at 1; a
  // new polynomial raises it to 2.
  EXPECT_EQ(cache.Builds(), 1u);
  EXPECT_EQ(cache.Checksum(data, 0x82F63B78), 0xE3069283u);
  EXPECT_EQ(cache.Builds(), 2u);
  // Equal addresses show that a lookup returns the stored table and not an equal copy.
  EXPECT_EQ(cache.ComputeIfAbsent(0xEDB88320).get(), cache.ComputeIfAbsent(0xEDB88320).get());

  Crc64 c64;
  // Called directly, the cache returns all 64 bits. A script sees this value one lower, as doubles
  // of this size are 2048 apart and 0x...1001 rounds to 0x...1000.
  EXPECT_EQ(c64.Checksum(data, 0xD800000000000000ull), 0xB90956C775A41001ull);
  // CRC-64/XZ: the bit-reversed ECMA-182 polynomial.
  EXPECT_EQ(c64.Checksum(data, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);
  Crc16 c16;
  EXPECT_EQ(c16.Checksum(data, 0xA001), 0x4B37);
}

// Entry n is n after eight shift steps, each xoring 0xA001 when a 1 bit drops out. Entry 2 is
// entry 1 one step earlier (0xC181, then 0xC0C1), and entry 3 is the xor of both, 0x0140.
TEST(Crc, ModbusTable) {
  EXPECT_EQ(crcModbusTab[0], 0x0000);
  EXPECT_EQ(crcModbusTab[1], 0xC0C1);
  EXPECT_EQ(crcModbusTab[2], 0xC181);
  EXPECT_EQ(crcModbusTab[3], 0x0140);
}

// The fraction is dropped and the integer taken modulo 2^64, so -1 gives all ones and 2^64 gives
// 0. A plain C++ cast of a double outside the range of uint64_t is undefined, so these wrapping
// cases need to stay covered.
TEST(Crc, PolynomialBits) {
  struct Case {
    double in;
    uint64_t want;
  };
  const Case cases[] = {
      {0xEDB88320, 0xEDB88320},
      {1.9, 1},
      {-1, 0xFFFFFFFFFFFFFFFFull},
      {-2882303761517117440.0, 0xD800000000000000ull},
      {15564440312192434176.0, 0xD800000000000000ull},
      {18446744073709551616.0, 0},                          // 2^64
      {18446744073709551616.0 + 4096.0 * 1024, 4096 * 1024},  // 2^64 + 2^22
      {-9223372036854775808.0, 0x8000000000000000ull},
      {-18446744073709549568.0, 2048},  // -(2^64 - 2^11)
  };
  for (const Case& c : cases) EXPECT_EQ(PolynomialBits(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brisklet::script
