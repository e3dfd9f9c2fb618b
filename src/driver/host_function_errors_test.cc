// Every host function a handler can call, with a bad argument: the script's try/catch catches
// the exception, whose message names the function and the line that called it.
#include <gtest/gtest.h>

#include <string>

#include "driver/shared_store/client_vm_fixture.h"

namespace brisklet::driver {
namespace {

// A row passes when the script sees type, a bar and want at the start, for example
// "TypeError|require: Invalid module".
struct Case {
  const char* call;  // on line 2 of "parser", column 3
  const char* type;  // the exception's constructor
  const char* want;  // the message before " at parser:2:..."
};

// Methods of a context object report their bare name, such as "put", while functions of a module
// or of client carry the prefix. The last row holds several statements that nest 1100 objects. It
// pins only the "put: " prefix and leaves the rest of the message open.
const Case kCases[] = {
    {"crc.checksum16('ab', 0xA001)", "TypeError", "crc.checksum16: data 参数不是有效的 Buffer 对象, ab (got string)"},
    {"crc.checksum32(Buffer.from('1'))", "TypeError", "crc.checksum32: 无效的二项式 (got nothing)"},
    {"crc.checksum64(Buffer.from('1'), null)", "TypeError", "crc.checksum64: 无效的二项式 (got null)"},
    {"crc.checksumModbus([1, 2])", "TypeError",
     "crc.checksumModbus: data 参数不是有效的 Buffer 对象, [1 2] (got object)"},
    {"crc.checksumModbus(new Uint8Array(2))", "TypeError", "crc.checksumModbus: offset -1 或 length 2 超出 buffer 大小"},
    {"apilib.SleepMill(Symbol('ms'))", "TypeError", "apilib.SleepMill: can't convert symbol to number"},
    {"crypto.getRandomValues(new Float32Array(1))", "TypeError",
     "crypto.getRandomValues: Failed to execute 'getRandomValues' on 'Crypto': parameter 1 is not a typed array of "
     "integers"},
    {"require(42)", "Error", "require: Cannot find module '42'"},
    {"require('')", "TypeError", "require: Invalid module"},
    {"client.getContext(Symbol('id'))", "TypeError", "client.getContext: can't convert symbol to string"},
    {"client.removeContext(Symbol('id'))", "TypeError", "client.removeContext: can't convert symbol to string"},
    {"client.getDeviceContext(Symbol('id'))", "TypeError", "client.getDeviceContext: can't convert symbol to string"},
    {"client.removeDeviceContext(Symbol('id'))", "TypeError",
     "client.removeDeviceContext: can't convert symbol to string"},
    {"client.getContext('c').put(Symbol('k'), 1)", "TypeError", "put: can't convert symbol to string"},
    {"client.getContext('c').get(Symbol('k'))", "TypeError", "get: can't convert symbol to string"},
    {"client.getContext('c').containsKey(Symbol('k'))", "TypeError", "containsKey: can't convert symbol to string"},
    {"client.getContext('c').remove(Symbol('k'))", "TypeError", "remove: can't convert symbol to string"},
    {"client.getContext('c').getAndRemove(Symbol('k'))", "TypeError", "getAndRemove: can't convert symbol to string"},
    // A value another VM could not read back whole.
    {"var o = {}; for (var i = 0; i < 1100; i++) o = {o: o}; client.getContext('c').put('k', o)", "Error", "put: "},
};

class HostFunctionErrors : public shared_store::ClientVmTest {};

// All rows run in one VM, so an exception in one row must leave the VM usable for the next.
TEST_F(HostFunctionErrors, AreCaughtAndNameTheFunctionAndLine) {
  auto vm = NewClientVm();
  ASSERT_NE(vm, nullptr);
  for (const Case& c : kCases) {
    const std::string src = std::string("var seen = 'not thrown';\ntry { ") + c.call +
                            "; } catch (e) { seen = e.constructor.name + '|' + e.message; }\nseen";
    auto r = vm->Eval(src, "parser");
    // A failure here means that the error got past the script's own catch or that the row does not
    // compile.
    ASSERT_TRUE(r.ok()) << c.call << ": " << r.error().Text();
    const std::string seen = *vm->ToString(*r);
    const std::string want = std::string(c.type) + "|" + c.want;
    // Only the start is compared, because the position follows the message. If seen is shorter
    // than want, substr returns what there is and the comparison fails normally.
    EXPECT_EQ(seen.substr(0, want.size()), want) << c.call << "\n" << seen;
    EXPECT_NE(seen.find(" at parser:2:"), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace brisklet::driver
