// IsValid, IsBuffer, BufferToBytes and BytesToBuffer on real script values.
#include <gtest/gtest.h>

#include "common/response_error.h"
#include "script/buffer.h"
#include "script/factory.h"

namespace brisklet::script {
namespace {

// googletest builds a new fixture for each test, so every test starts with its own VM; a test may
// damage the global Buffer without the next one noticing.
class BufferTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the bodies can use vm without
  // checking it for null.
  void SetUp() override {
    auto r = NewVm();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    vm = std::move(r.value());
  }
  // Uses EXPECT because ASSERT needs a function that returns void. A failing script is recorded as
  // a test failure and the caller goes on with a default Value.
  engine::Value Eval(std::string_view src) {
    auto r = vm->Eval(src);
    EXPECT_TRUE(r.ok()) << src << ": " << r.error().Text();
    return r.ok() ? *r : engine::Value();
  }
  VmPtr vm;
};

TEST_F(BufferTest, Predicates) {
  struct Case {
    const char* src;
    bool valid;
    bool buffer;
  };
  // The last three rows pin the presence rule: a property holding 1, one holding undefined and one
  // found on the prototype all count.
  const Case cases[] = {
      {"undefined", false, false},
      {"null", false, false},
      {"NaN", false, false},
      {"0", true, false},
      {"false", true, false},
      {"''", true, false},
      {"'abc'", true, false},
      {"({})", true, false},
      {"Buffer.from([1])", true, true},
      {"new Uint8Array(2)", true, true},
      {"({ buffer: 1 })", true, true},
      {"({ buffer: undefined })", true, true},
      {"Object.create({ buffer: 1 })", true, true},  // inherited counts
  };
  for (const Case& c : cases) {
    engine::Value v = Eval(c.src);
    EXPECT_EQ(IsValid(v), c.valid) << c.src;
    EXPECT_EQ(IsBuffer(*vm, v), c.buffer) << c.src;
  }
}

TEST_F(BufferTest, BufferToBytes) {
  struct Case {
    const char* src;
    common::Bytes bytes;
    int code;  // 0: success
    std::string text;
  };
  // The subarray row views three bytes at offset 2 of its memory, so a copy that started at the
  // ArrayBuffer's beginning would give 9, 9, 1. A plain Uint8Array has byteOffset but no `offset`,
  // and the missing integer is reported as -1. In the ArrayBuffer(4) row each number alone fits,
  // but 3 + 2 = 5 goes past the 4 bytes.
  const std::vector<Case> cases = {
      {"Buffer.from([1, 2, 3])", {1, 2, 3}, 0, ""},
      {"Buffer.from([9, 9, 1, 2, 3]).subarray(2)", {1, 2, 3}, 0, ""},
      {"Buffer.alloc(0)", {}, 0, ""},
      {"new Uint8Array([1, 2, 3])", {}, 100040010, "offset -1 或 length 3 超出 buffer 大小"},
      {"({ buffer: 1 })", {}, 100040009, "参数格式非arrayBuffer"},
      {"5", {}, 100040007, "参数格式非Object"},
      {"({})", {}, 100040008, "未找到buffer"},
      {"({ buffer: new ArrayBuffer(4), offset: 3, length: 2 })", {}, 100040010, "offset 3 或 length 2 超出 buffer 大小"},
      {"({ buffer: new Uint8Array([5, 6, 7]).buffer, offset: 1, length: 2 })", {6, 7}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = BufferToBytes(*vm, Eval(c.src));
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().Text();
      EXPECT_EQ(*r, c.bytes) << c.src;
      // Success rows end here; the checks below would read an error that does not exist.
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.src;
    EXPECT_EQ(r.error().Text(), c.text) << c.src;
    const common::ResponseInfo* info = r.error().Response();
    // Must be fatal, because the next two lines dereference info.
    ASSERT_NE(info, nullptr) << c.src;
    EXPECT_EQ(info->code, c.code) << c.src;
    EXPECT_EQ(info->statusCode, 400) << c.src;
  }
  // The range error carries the two integers as data.
  auto r = BufferToBytes(*vm, Eval("new Uint8Array(4)"));
  ASSERT_TRUE(r.error().Response()->data.has_value());
  EXPECT_EQ(*r.error().Response()->data,
            common::Any(common::Any::Map{{"offset", common::Any(int64_t{-1})}, {"length", common::Any(int64_t{4})}}));
}

TEST_F(BufferTest, BytesAreACopy) {
  // `var` makes b a global of this VM, so the later script changes the same Buffer that was
  // converted.
  engine::Value buf = Eval("var b = Buffer.from([1, 2, 3]); b");
  auto bytes = BufferToBytes(*vm, buf);
  ASSERT_TRUE(bytes.ok());
  Eval("b[0] = 99;");
  EXPECT_EQ(*bytes, (common::Bytes{1, 2, 3}));
}

TEST_F(BufferTest, BytesToBuffer) {
  // The zero in the middle would cut the data short if it were handled as a C string, and 0xAA
  // would change if the bytes went through a text encoding.
  const common::Bytes bytes = {0xAA, 0x00, 0x2A};
  auto r = BytesToBuffer(*vm, bytes);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Storing the result as a global lets the script's own isBuffer and toString judge it, instead
  // of converting back with BufferToBytes.
  ASSERT_TRUE(vm->SetGlobal("made", *r).ok());
  auto check = vm->Eval("Buffer.isBuffer(made) + ' ' + made.toString('hex')");
  EXPECT_EQ(*vm->ToString(*check), "true aa002a");
}

TEST_F(BufferTest, BytesToBufferErrors) {
  struct Case {
    const char* setup;
    int code;
    std::string text;
  };
  // The rows follow the lookup in order. A deleted and a null Buffer are both "no Buffer"; {} and
  // 5 are valid values without a `from`; { from: 1 } gets past both steps and fails because 1
  // cannot be called.
  const Case cases[] = {
      {"delete globalThis.Buffer", 100040011, "未加载Buffer"},
      {"Buffer = null", 100040011, "未加载Buffer"},
      {"Buffer = {}", 100040012, "未加载Buffer from方法"},
      {"Buffer = 5", 100040012, "未加载Buffer from方法"},
      {"Buffer = { from: 1 }", 100040013, "Buffer from方法类型非FunctionCall"},
  };
  for (const Case& c : cases) {
    // Each setup ruins the global Buffer, so a shared VM would carry one row's damage into the
    // next.
    auto fresh = NewVm();
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE((*fresh)->Eval(c.setup).ok()) << c.setup;
    auto r = BytesToBuffer(**fresh, common::Bytes{1});
    ASSERT_FALSE(r.ok()) << c.setup;
    EXPECT_EQ(r.error().Text(), c.text) << c.setup;
    ASSERT_NE(r.error().Response(), nullptr) << c.setup;
    EXPECT_EQ(r.error().Response()->code, c.code) << c.setup;
  }
  // Buffer.from that throws: an error of the call, with the script's message.
  ASSERT_TRUE(vm->Eval("Buffer.from = function () { throw new Error('no buffers today'); }").ok());
  auto r = BytesToBuffer(*vm, common::Bytes{1});
  ASSERT_FALSE(r.ok());
  // Looks for the message inside the text, so whatever else the error adds around it does not
  // matter.
  EXPECT_NE(r.error().Text().find("no buffers today"), std::string::npos);
}

}  // namespace
}  // namespace brisklet::script
