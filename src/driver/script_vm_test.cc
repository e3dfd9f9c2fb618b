/*
 * Exercises the path from script source to handler result against the real engine: source is
 * compiled, a VM is made from the program by running its top level, and the handler is called with
 * a client object and the datagram's bytes. Most tests go through Make, which puts compiling and
 * VM creation behind one result, so a failure at either stage can be checked as an error. Time
 * limits are given separately to the creation and to each call, and tests that break a call
 * usually make another on the same VM to show it still works. The last two tests put a VmPool in
 * front and count factory runs to tell a reused VM from a new one.
 */
#include "driver/script_vm.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/format.h"
#include "driver/shared_store/store.h"
#include "driver/vm_pool.h"
#include "script/buffer.h"
#include "script/engine/engine.h"

namespace brisklet::driver {
namespace {

using script::engine::Program;
using script::engine::Value;

// The program name "parser" matters: it is what script positions in error texts start with, as in
// "parser:3:9" further down. A syntax error is recorded as a non-fatal failure and comes back as
// null, so callers must check before they dereference.
std::shared_ptr<const Program> Compile(const std::string& source) {
  auto p = Program::Compile(source, "parser");
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// `run` bounds only the making of the VM, including the script's top level. A later Call or
// CallHandler is given its own options, which is why the time limit tests pass `run` twice.
common::Result<std::unique_ptr<ScriptVM>> Make(const std::string& source, script::engine::RunOptions run = {}) {
  auto program = Compile(source);
  if (!program) return common::Error::New("no program");
  return NewScriptVM("数据处理脚本", "", shared_store::New(), nullptr, *program, run);
}

// `name` becomes the suffix of the test's name, so it must be unique and hold only characters
// gtest accepts there.
struct CreationCase {
  std::string name;
  std::string source;
  std::string wantPrefix;
};
// gtest finds this by argument-dependent lookup and prints the case's name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class Creation : public testing::TestWithParam<CreationCase> {};

TEST_P(Creation, FailsWithItsText) {
  auto vm = Make(GetParam().source);
  ASSERT_FALSE(vm);
  // rfind with position 0 can match only at the start, so this is a starts-with test; the engine
  // may append more, such as a position. A source that did not compile would give "no program" and
  // fail here too.
  EXPECT_EQ(vm.error().Text().rfind(GetParam().wantPrefix, 0), 0u) << vm.error().Text();
}

// A handler that is not callable gets the same text as a missing one. The two Buffer cases show
// that Buffer is checked after the top level has run, since it is the script itself that spoils
// it.
INSTANTIATE_TEST_SUITE_P(
    ScriptVM, Creation,
    testing::Values(CreationCase{"NoHandler", "var x = 1;", "未找到 handler 函数"},
                    CreationCase{"HandlerIsANumber", "var handler = 5;", "未找到 handler 函数"},
                    CreationCase{"TopLevelThrows", "function handler() {}\nthrow new Error('boom');",
                                 "解析脚本失败, Error: boom"},
                    CreationCase{"BufferIsNull", "function handler() {}\nBuffer = null;", "未加载 Buffer 模块"},
                    CreationCase{"BufferFromIsNotAFunction", "function handler() {}\nBuffer.from = 1;",
                                 "未找到 Buffer.from 方法"}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptVM, HandlerGetsTheClientAndACopyOfTheBytes) {
  auto vm = Make(R"(
    var seen;
    function handler(client, data) {
      seen = client;
      var out = [data.length, data[0], data[1], data[2], Buffer.isBuffer(data)];
      data[0] = 99;
      return out;
    })");
  ASSERT_TRUE(vm) << vm.error().Text();
  Value client = (*vm)->vm().NewObject();
  std::vector<uint8_t> bytes{1, 2, 3};
  // The span reaches the handler as a Buffer, not as a plain array: Buffer.isBuffer is the last
  // element of the result, the `true` in "[3 1 2 3 true]".
  auto result = (*vm)->Call({client, std::span<const uint8_t>(bytes)});
  ASSERT_TRUE(result) << result.error().Text();
  auto exported = (*vm)->vm().Export(*result);
  ASSERT_TRUE(exported);
  EXPECT_EQ(common::Format("%v", *exported), "[3 1 2 3 true]");
  // The handler wrote 99 into data[0]; the host's first byte must still be 1.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  auto seen = (*vm)->vm().GetGlobal("seen");
  ASSERT_TRUE(seen);
  // Identity, not equality: the handler must receive the very object the host passed, or state a
  // script ties to it would be lost.
  EXPECT_TRUE(seen->SameAs(client));

  // A thrown exception is the call's error, and the VM keeps serving.
  auto thrower = Make("function handler(c, d) { if (d) throw new TypeError('bad ' + d.length); return 1; }");
  ASSERT_TRUE(thrower);
  auto failed = (*thrower)->Call({Value(), std::span<const uint8_t>(bytes)});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("TypeError: bad 3"), std::string::npos) << failed.error().Text();
  // Without arguments `d` is undefined, so the handler skips the throw and returns 1.
  auto again = (*thrower)->Call({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AsNumber(), 1);
}

TEST(ScriptVM, TimeLimitStopsTheCallAndTheVmKeepsServing) {
  script::engine::RunOptions run;
  run.timeLimit = std::chrono::milliseconds(200);
  run.timeLimitReason = common::Error::New("took too long");
  // The script's own catch must not swallow the stop. If it did, the two-byte call would leave the
  // loop and return 2 instead of failing.
  auto vm = Make("function handler(c, d) { if (d.length > 1) { try { for (;;) {} } catch (e) {} } return d.length; }",
                 run);
  ASSERT_TRUE(vm) << vm.error().Text();
  std::vector<uint8_t> two{1, 2}, one{1};
  auto stuck = (*vm)->Call({Value(), std::span<const uint8_t>(two)}, run);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(script::engine::IsInterrupted(stuck.error()));
  // The error's text is exactly the configured reason, with nothing put before it; a failed
  // creation, checked below, does get a prefix.
  EXPECT_EQ(stuck.error().Text(), "took too long");
  auto next = (*vm)->Call({Value(), std::span<const uint8_t>(one)}, run);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->AsNumber(), 1);

  // A top level that never ends fails the creation instead of hanging it.
  auto endless = Make("function handler() {}\nwhile (true) {}", run);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Text().rfind("解析脚本失败, ", 0), 0u) << endless.error().Text();
}

// Globals the host reads as it makes a VM or its first call: a getter on one of them (or on
// what the host calls through) is script code, and is bounded by the script's time limit too.
TEST(ScriptVM, GettersOnTheGlobalsTheHostReadsAreStoppedByTheTimeLimit) {
  script::engine::RunOptions run;
  run.timeLimit = std::chrono::milliseconds(100);
  run.timeLimitReason = common::Error::New("took too long");
  const std::string spin = "Object.defineProperty(globalThis, '%s', { get() { for (;;) {} } });\n";
  for (const char* name : {"handler", "Buffer"}) {
    // With "handler" no function of that name is added: a hoisted declaration makes a
    // non-configurable global, so defineProperty would throw and creation would fail without the
    // getter ever running.
    auto vm = Make(common::Format(spin, name) + (std::string(name) == "handler" ? "" : "function handler() {}"), run);
    EXPECT_FALSE(vm) << name;
  }
  // Nothing reads Reflect while the VM is made, so creation succeeds and the getter first spins
  // inside CallHandler, where that call's own limit has to stop it.
  auto vm = Make(common::Format(spin, "Reflect") + "function handler(c, d) { return d.length; }", run);
  ASSERT_TRUE(vm) << vm.error().Text();
  std::vector<uint8_t> one{1};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  auto called = (*vm)->CallHandler(UdpAddr::From(reinterpret_cast<sockaddr*>(&v4), sizeof v4), one, run);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().Text(), "took too long");
}

// Builds the sender from a raw socket address, as a receive would deliver it, with the port in
// network byte order.
UdpAddr V6(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return UdpAddr::From(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

TEST(ScriptVM, ClientObjectDescribesTheSender) {
  struct Case {
    UdpAddr addr;
    std::string remoteAddr, ip;
    int port;
  };
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  // An IPv6 address is bracketed in remoteAddr, where a port follows it, but not in ip. The mapped
  // address must look just like plain IPv4, so that a device has one identity whichever kind of
  // socket received it.
  std::vector<Case> cases{
      {UdpAddr::From(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7:5000", "192.0.2.7", 5000},
      {V6("2001:db8::1", 6000), "[2001:db8::1]:6000", "2001:db8::1", 6000},
      {V6("::ffff:198.51.100.9", 7000), "198.51.100.9:7000", "198.51.100.9", 7000},  // IPv4 on a dual-stack socket
  };
  // Joining Object.keys pins the order of the properties as well as their names, because scripts
  // can enumerate or serialize the client.
  auto vm = Make("function handler(c) { return [c.remoteAddr, c.ip, c.port, typeof c.getContext, Object.keys(c).join()]; }");
  ASSERT_TRUE(vm) << vm.error().Text();
  std::vector<uint8_t> bytes{1};
  for (const Case& c : cases) {
    // newTarget + Call, and the one-call path the server takes, see the same client.
    for (bool fused : {false, true}) {
      SCOPED_TRACE(c.remoteAddr + (fused ? " (one call)" : ""));
      // Both paths must build equal clients: CallHandler makes the client and the Buffer itself,
      // while the other branch makes the client with NewTarget and passes no data, which this
      // handler never looks at.
      auto r = fused ? (*vm)->CallHandler(c.addr, bytes) : (*vm)->Call({(*vm)->NewTarget(c.addr)});
      ASSERT_TRUE(r) << r.error().Text();
      auto e = (*vm)->vm().Export(*r);
      ASSERT_TRUE(e);
      const auto& l = e->AsList();
      EXPECT_EQ(l[0].AsString(), c.remoteAddr);
      EXPECT_EQ(l[1].AsString(), c.ip);
      EXPECT_EQ(l[2].AsInt64(), c.port);
      EXPECT_EQ(l[3].AsString(), "function");
      EXPECT_EQ(l[4].AsString(),
                "getContext,removeContext,getContextIds,getDeviceContext,removeDeviceContext,getDeviceContextIds,"
                "remoteAddr,ip,port");
    }
  }
  // The VM got its owner id with its first client object.
  auto owner = (*vm)->vm().GetGlobal("__owner_id__");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->IsString());
}

TEST(ScriptVM, BufferConversions) {
  auto vm = Make("function handler() {}");
  ASSERT_TRUE(vm) << vm.error().Text();
  // A default Value converts to no bytes at all rather than to an error.
  auto none = (*vm)->BufferToBytes(Value());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 0 and 255 are the ends of the byte range; a detour through text could cut at the first or
  // re-encode the second.
  std::vector<uint8_t> bytes{0, 255, 7};
  auto buf = (*vm)->BytesToBuffer(bytes);
  ASSERT_TRUE(buf);
  EXPECT_TRUE(script::IsBuffer((*vm)->vm(), *buf));
  auto back = (*vm)->BufferToBytes(*buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  // Host bytes become a Buffer too, also behind a reference.
  Value fromAny = (*vm)->ToValue(common::Any::Ref(common::Any(common::Bytes{4, 5})));
  auto anyBytes = (*vm)->BufferToBytes(fromAny);
  ASSERT_TRUE(anyBytes);
  EXPECT_EQ(*anyBytes, (common::Bytes{4, 5}));
}

// `const`, `let` and `class` bind the name in the global lexical scope, not on the global object.
TEST(ScriptVM, HandlerMayBeALexicalDeclaration) {
  UdpAddr sender{"127.0.0.1", 5000, "127.0.0.1:5000"};
  const uint8_t data[] = {7};
  // Looking the name up as a property of globalThis would miss both of these, so they fail if the
  // VM finds its handler that way alone.
  for (const std::string source : {"const handler = function (c, d) { return d[0]; };",
                                   "let handler = (c, d) => d[0];"}) {
    auto vm = Make(source);
    ASSERT_TRUE(vm) << source << ": " << vm.error().Text();
    auto r = (*vm)->CallHandler(sender, data);
    ASSERT_TRUE(r) << source << ": " << r.error().Text();
    EXPECT_EQ(r->AsNumber(), 7) << source;
  }
  // A class is found too; calling it fails with the engine's own clear reason.
  auto vm = Make("class handler {}");
  ASSERT_TRUE(vm) << vm.error().Text();
  auto r = (*vm)->CallHandler(sender, data);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("new"), std::string::npos) << r.error().Text();
}

// An async handler, or one that returns a Promise, gives what the Promise settles to, on the
// handler's time limit, through the pipeline's call and the plain one alike.
TEST(ScriptVM, PromiseResultsAreAwaited) {
  struct Case {
    const char* name;
    const char* source;
    const char* want;  // the exported result, or "error: " and the error's text
  };
  // The datagram is the single byte 7, which gives 7 + 1 = 8 for Async and 7 * 2 = 14 for
  // ReturnsAPromise. In Rejects, 3:9 is where `new Error` stands: third line, after two spaces and
  // "throw ". A rejection with a plain string carries neither an "Error:" prefix nor a position.
  const Case cases[] = {
      {"SyncUnchanged", "function handler(c, d) { return [d[0], typeof c]; }", "[7 object]"},
      {"Async", "async function handler(c, d) { await null; return [d[0] + 1]; }", "[8]"},
      {"ReturnsAPromise", "function handler(c, d) { return Promise.resolve(d[0]).then(v => [v * 2]); }", "[14]"},
      {"ThenableChain",
       "async function handler(c, d) { const a = await Promise.all([d[0], Promise.resolve(1)]); return a; }",
       "[7 1]"},
      {"Rejects", "async function handler(c, d) {\n  await null;\n  throw new Error('bad frame ' + d[0]);\n}",
       "error: Error: bad frame 7 at parser:3:9"},
      {"RejectsWithAString", "function handler() { return Promise.reject('no device'); }", "error: no device"},
      {"NeverSettles", "async function handler() { await new Promise(() => {}); }",
       "error: the returned Promise never settled: it was still pending after every queued job had run (it awaits "
       "something that never resolves)"},
  };
  UdpAddr sender{"127.0.0.1", 5000, "127.0.0.1:5000"};
  const uint8_t data[] = {7};
  for (const Case& c : cases) {
    auto vm = Make(c.source);
    ASSERT_TRUE(vm) << c.name << ": " << vm.error().Text();
    // One VM serves all four calls of a case, so a rejection or a forever pending Promise from one
    // call would show up in the next if it were not cleared.
    for (bool fused : {true, false}) {
      // Twice each: nothing a call leaves behind changes the next one.
      for (int round = 0; round < 2; ++round) {
        auto r = fused ? (*vm)->CallHandler(sender, data)
                       : (*vm)->Call({(*vm)->NewTarget(sender), std::span<const uint8_t>(data)});
        std::string got;
        if (!r) {
          got = "error: " + r.error().Text();
        } else {
          auto exported = (*vm)->vm().Export(*r);
          // Value, call error and export error are folded into one string; the "export: " prefix
          // keeps a failed export from passing for an expected error.
          got = exported ? common::Format("%v", *exported) : "export: " + exported.error().Text();
        }
        EXPECT_EQ(got, c.want) << c.name << (fused ? " (CallHandler)" : " (Call)");
      }
    }
  }
}

// An async handler that never stops awaiting is stopped by its time limit like a loop.
TEST(ScriptVM, AnEndlessAsyncHandlerIsStoppedAndTheVmKeepsServing) {
  script::engine::RunOptions run;
  run.timeLimit = std::chrono::milliseconds(100);
  run.timeLimitReason = common::Error::New("took too long");
  // Each `await null` queues another job, so the job queue never runs dry and the "never settled"
  // answer cannot apply; only the time limit ends this. The byte 2 leaves the loop at its first
  // test.
  auto vm = Make("async function handler(c, d) { while (d[0] === 1) await null; return d[0]; }", run);
  ASSERT_TRUE(vm) << vm.error().Text();
  UdpAddr sender{"127.0.0.1", 5000, "127.0.0.1:5000"};
  const uint8_t stuck[] = {1}, fine[] = {2};
  auto r = (*vm)->CallHandler(sender, stuck, run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(script::engine::IsInterrupted(r.error()));
  EXPECT_EQ(r.error().Text(), "took too long");
  auto next = (*vm)->CallHandler(sender, fine, run);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->AsNumber(), 2);
}

// A script whose top level fails costs every datagram nothing more than the answer: the factory
// is not run again for a while.
TEST(VmPool, AFailedFactoryAnswersAtOnceUntilItIsTriedAgain) {
  // Counts factory runs. The five Gets follow each other directly, well within the pool's pause
  // before a retry, so only the first may reach the factory.
  int made = 0;
  VmPool pool([&]() -> common::Result<std::unique_ptr<ScriptVM>> {
    ++made;
    return common::Error::New("解析脚本失败, Error: boom");
  });
  for (int i = 0; i < 5; ++i) {
    auto vm = pool.Get();
    ASSERT_FALSE(vm);
    EXPECT_EQ(vm.error().Text(), "解析脚本失败, Error: boom");
  }
  EXPECT_EQ(made, 1);
}

TEST(VmPool, AVmWhoseRunFailedForMemoryIsDroppedAndTheNextOneWorks) {
  // The engine options are shared by the whole process, so they are saved here and put back after
  // the thread is joined. An ASSERT that fails inside the thread returns only from its lambda, so
  // the restore still happens.
  script::engine::Options saved = script::engine::CurrentOptions();
  script::engine::Options small = saved;
  small.heapLimitBytes = 64u << 20;
  script::engine::Configure(small);
  // A thread of its own, so that its engine context gets the small limit.
  std::thread([] {
    // Each array holds 1 << 19 doubles of 8 bytes, which is 4 MiB, so a call with byte 1 keeps 16
    // MiB more. Four such calls would need the whole 64 MiB limit. Any other byte only reports how
    // many arrays are kept.
    auto program = Compile(R"(
      var kept = [];
      function handler(client, data) {
        if (data[0] === 1) for (var i = 0; i < 4; i++) kept.push(new Float64Array(1 << 19).fill(i));
        return kept.length;
      })");
    int made = 0;
    VmPool pool([&]() -> common::Result<std::unique_ptr<ScriptVM>> {
      ++made;
      return NewScriptVM("数据处理脚本", "", shared_store::New(), nullptr, *program);
    });
    UdpAddr sender{"127.0.0.1", 5000, "127.0.0.1:5000"};
    const uint8_t keep[] = {1}, look[] = {0};
    common::Error failed;
    // 100 rounds are just a ceiling, so that a limit that never strikes ends in a failed assertion
    // and not in an endless loop.
    for (int i = 0; i < 100 && !failed; ++i) {
      auto vm = pool.Get();
      ASSERT_TRUE(vm.ok()) << vm.error().Text();
      // Leaving the iteration's scope gives the VM back to the pool, so the next round gets the
      // same one and `kept` goes on growing.
      PooledVm pooled(pool, std::move(*vm));
      auto r = pooled->CallHandler(sender, keep);
      if (!r.ok()) failed = r.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(script::engine::IsOutOfMemory(failed)) << failed.Text();
    // The wrapper is already destroyed here, so an idle count of 0 means the VM that ran out of
    // memory was not put back, while made == 1 confirms that a single VM served every round.
    EXPECT_EQ(pool.Idle(), 0u);
    EXPECT_EQ(made, 1);
    // The next datagram gets a new VM, which starts with nothing kept.
    auto vm = pool.Get();
    ASSERT_TRUE(vm.ok()) << vm.error().Text();
    PooledVm pooled(pool, std::move(*vm));
    auto r = pooled->CallHandler(sender, look);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Byte 0 adds nothing, so 0 can only come from a fresh `kept`: the memory held by the dropped
    // VM is not carried over.
    EXPECT_EQ(r->AsNumber(), 0);
    EXPECT_EQ(made, 2);
  }).join();
  script::engine::Configure(saved);
}

}  // namespace
}  // namespace brisklet::driver
