// The preloaded libraries and globals of a new VM, with the real engine and the embedded bundles.
#include <gtest/gtest.h>

#include <set>

#include "script/engine/lazy_globals.h"
#include "script/factory.h"
#include "script/packages.h"
#include "script/test_vm.h"

namespace brisklet::script {
namespace {

using test_support::NewVm;
using test_support::Eval;

// Each row runs a short script against a library and compares the printed result with a fixed
// answer, so a bundle that loads but computes wrongly fails too.
TEST(Libraries, EachWorksInANewVm) {
  struct Case {
    const char* library;
    const char* src;
    const char* want;
  };
  // Two rows traced: 86400000 ms is exactly one day after the epoch, and one more hour gives
  // 1970-01-02 01:00. In the Buffer AA 00 2A, the big-endian 16-bit read at offset 1 takes 00 2A,
  // which is 42.
  const Case cases[] = {
      {"lodash", "_.chunk([1, 2, 3, 4, 5], 2).map(function (c) { return c.join('+'); }).join(' ')", "1+2 3+4 5"},
      {"crypto-js", "CryptoJS.SHA256('abc').toString()",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypto-js hmac", "CryptoJS.HmacSHA1('data', 'key').toString(CryptoJS.enc.Base64)",
       "EEFSxb/coHvGM+69RhmfAlXJ9J0="},
      {"moment", "moment.utc(86400000).add(1, 'hours').format('YYYY-MM-DD HH:mm')", "1970-01-02 01:00"},
      {"xml-js", "JSON.stringify(xmlJs.xml2js('<dev id=\"7\"><t>21.5</t></dev>', { compact: true }))",
       "{\"dev\":{\"_attributes\":{\"id\":\"7\"},\"t\":{\"_text\":\"21.5\"}}}"},
      {"formulajs", "formulajs.SUM([1, 2, 3], 4) + ' ' + formulajs.AVERAGE(2, 4)", "10 3"},
      {"iconv-lite gbk", "iconv.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"iconv-lite encode", "iconv.encode('温度', 'gbk').toString('hex')", "cec2b6c8"},
      {"buffer", "var b = Buffer.from([0xAA, 0x00, 0x2A]); b.readUInt16BE(1) + ' ' + b.toString('hex') + ' ' + Buffer.isBuffer(b)",
       "42 aa002a true"},
      {"bcd", "bcd.decode(bcd.encode(20240102, 4))", "20240102"},
  };
  for (const Case& c : cases) {
    // A fresh VM for each row makes the row's own script trigger the lazy load, so no row can pass
    // thanks to a library that an earlier one loaded.
    auto vm = NewVm();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(Eval(*vm, c.src), c.want) << c.library;
  }
}

TEST(Libraries, SecureRandomForCryptoJsFromTheSystem) {
  struct Case {
    const char* what;
    const char* src;
    const char* want;
  };
  // The limit rows sit on both sides of 65536 bytes: 8192 elements of 8 bytes are exactly 65536
  // and succeed, while 65537 single bytes throw. In the first row, 16 random bytes print as 32 hex
  // digits. Comparisons of two random results rely on a collision being too unlikely to matter.
  const Case cases[] = {
      {"WordArray.random",
       "var a = CryptoJS.lib.WordArray.random(16), b = CryptoJS.lib.WordArray.random(16);"
       "[a.sigBytes, a.toString().length, a.toString() !== b.toString()].join()",
       "16,32,true"},
      {"passphrase AES round trip",
       "var c = CryptoJS.AES.encrypt('21.5 °C', 'secret').toString();"
       "[c.indexOf('U2FsdGVkX1') === 0, c !== CryptoJS.AES.encrypt('21.5 °C', 'secret').toString(),"
       " CryptoJS.AES.decrypt(c, 'secret').toString(CryptoJS.enc.Utf8)].join()",
       "true,true,21.5 °C"},
      {"fills and returns the array",
       "var u = new Uint32Array(64); var r = crypto.getRandomValues(u);"
       "[r === u, u.some(function (x) { return x !== 0; }), typeof globalThis.crypto].join()",
       "true,true,object"},
      {"the most one call gives", "crypto.getRandomValues(new BigUint64Array(8192)).byteLength", "65536"},
      {"one byte more",
       "try { crypto.getRandomValues(new Uint8Array(65537)); 'filled' } catch (e) { e.message }",
       "crypto.getRandomValues: Failed to execute 'getRandomValues' on 'Crypto': The ArrayBufferView's byte length "
       "(65537) exceeds the number of bytes of entropy available via this API (65536) at test.js:1:14"},
      {"floats",
       "try { crypto.getRandomValues(new Float64Array(2)); 'filled' } catch (e) { e.message }",
       "crypto.getRandomValues: Failed to execute 'getRandomValues' on 'Crypto': parameter 1 is not a typed array of "
       "integers at test.js:1:14"},
      {"no array",
       "try { crypto.getRandomValues([1, 2]); 'filled' } catch (e) { e.message }",
       "crypto.getRandomValues: Failed to execute 'getRandomValues' on 'Crypto': parameter 1 is not a typed array of "
       "integers at test.js:1:14"},
  };
  // One VM serves all rows. The scripts share its global scope, which works because they declare
  // their variables with `var`, which may be repeated, and replace none of the globals that later
  // rows use.
  auto vm = NewVm();
  ASSERT_NE(vm, nullptr);
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.src), c.want) << c.what;
}

// Strict equality shows that both names come from a single run of the library: a second run would
// create new objects and the comparison would be false.
TEST(Libraries, AliasesAreTheSameObjects) {
  auto vm = NewVm();
  EXPECT_EQ(Eval(*vm, "[_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs, iconv === iconvLite,"
                      " typeof lodash.map, typeof cryptoJs.AES.encrypt, typeof iconvLite.encodingExists].join()"),
            "true,true,true,true,function,function,function");
}

TEST(Libraries, BufferIsTheClassAndTheModuleIsGone) {
  auto vm = NewVm();
  // The class reports "function" for typeof, where a plain module object would report "object".
  // The last check holds because instances of the class are also Uint8Arrays.
  EXPECT_EQ(Eval(*vm, "[typeof Buffer, Buffer.from([1, 2]).length, 'SlowBuffer' in Buffer, typeof Buffer.alloc,"
                      " Buffer.from([1]) instanceof Uint8Array].join()"),
            "function,2,false,function,true");
}

TEST(Libraries, BcdCodec) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Each byte holds two decimal digits, so 1234 becomes the bytes 12 34. A numeric second argument
  // fixes the length in bytes: 5 in two bytes is padded to 0005, and 123456 keeps only its low
  // four digits, 3456. -1 is encoded as the unsigned 32-bit value 4294967295, and 99.9 loses its
  // fraction. A buffer as second argument is overwritten whole and returned itself, so FF FF FF
  // becomes 00 00 42. Decoding 0x1A throws because its low half is ten, not a decimal digit.
  const Case cases[] = {
      {"bcd.encode(1234).toString('hex')", "1234"},
      {"bcd.encode(5, 2).toString('hex')", "0005"},
      {"bcd.encode(123456, 2).toString('hex')", "3456"},
      {"bcd.encode(0).length", "0"},
      {"bcd.encode(-1).toString('hex')", "4294967295"},
      {"bcd.encode(99.9).toString('hex')", "99"},
      {"var out = Buffer.alloc(3, 0xff); bcd.encode(42, out) === out && out.toString('hex')", "000042"},
      {"Buffer.isBuffer(bcd.encode(12))", "true"},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", "1234"},
      {"bcd.decode([0x00, 0x99])", "99"},
      {"bcd.decode([])", "0"},
      {"try { bcd.decode(Buffer.from([0x1A])); 'no error' } catch (e) { e.message }", "wrong buffer"},
  };
  auto vm = NewVm();
  for (const Case& c : cases) EXPECT_EQ(Eval(*vm, c.src), c.want) << c.src;
}

TEST(Libraries, GlobalsAreExactlyTheDocumentedOnes) {
  auto bare = engine::Vm::New();
  ASSERT_TRUE(bare.ok());
  auto vm = NewVm();
  // getOwnPropertyNames also lists non-enumerable properties, so a global cannot escape the
  // comparison by being hidden from enumeration. The lazy names have to appear too, although no
  // script here has used them.
  const char* names = "Object.getOwnPropertyNames(globalThis).join(',')";
  std::set<std::string> standard;
  std::string list = Eval(**bare, names);
  for (size_t pos = 0, next; pos <= list.size(); pos = next + 1) {
    next = list.find(',', pos);
    // Without this the last name would leave `next` at npos, and next + 1 would wrap to 0 and
    // start the scan again for ever. With it, `pos` ends at size + 1 and the loop stops.
    if (next == std::string::npos) next = list.size();
    standard.insert(list.substr(pos, next - pos));
  }
  std::set<std::string> extra;
  list = Eval(*vm, names);
  for (size_t pos = 0, next; pos <= list.size(); pos = next + 1) {
    next = list.find(',', pos);
    if (next == std::string::npos) next = list.size();
    std::string n = list.substr(pos, next - pos);
    if (!standard.count(n)) extra.insert(n);
  }
  // Equality catches a missing name as well as an unexpected one. It matters for crc, because
  // NewVm ignores a failure to attach it.
  EXPECT_EQ(extra, (std::set<std::string>{"require", "console", "_state", "bcd", "Buffer", "lodash", "_", "cryptoJs",
                                          "CryptoJS", "moment", "xmlJs", "formulajsformulajs", "formulajs",
                                          "iconvLite", "iconv", "apilib", "logger", "crc", "crypto"}));
}

TEST(Libraries, LibrariesAreEmbeddedInLoadOrder) {
  // The order carries meaning: the factory picks out buffer.js by its index, 1, and treats a
  // library before it as one that saw no global Buffer.
  EXPECT_EQ(LibraryPaths(),
            (std::vector<std::string>{"packages/bcd.js", "packages/buffer.js", "packages/lodash.js",
                                      "packages/crypto-js.js", "packages/moment.js", "packages/xml-js.js",
                                      "packages/formulajs.js", "packages/iconv-lite.js"}));
}

// The globals a library's code reads as it loads: names it looks up on a global object that lacks
// them (a VM with the standard built-ins only), and names its code uses unqualified where the
// globals of a new VM exist (a `with` object that records and declines every name).
std::set<std::string> ReadsAtLoad(const std::string& path) {
  std::optional<std::string_view> code = packages::Read(path);
  EXPECT_TRUE(code) << path;
  // The EXPECT above records the failure but does not leave the function, and ASSERT cannot be
  // used in a function that returns a value, so the empty case needs its own return.
  if (!code) return {};
  std::set<std::string> names;
  {
    auto bare = engine::Vm::New();
    EXPECT_TRUE(bare.ok());
    auto observer = std::make_shared<engine::LazyGlobals>();
    // Captures `names` by reference, so the set is declared outside the block and outlives this VM
    // and its observer.
    observer->SetObserver([&](std::string_view name) { names.insert(std::string(name)); });
    EXPECT_FALSE((*bare)->SetLazyGlobals(observer));
    (void)(*bare)->Eval(*code, path);  // it may well fail without the globals it expects
  }
  {
    // The second pass covers libraries that stop early in the bare VM, where any later reads would
    // go unseen. The first pass is still needed, because a read such as `global.setTimeout` is a
    // property access and does not go through the `with` object.
    auto vm = test_support::NewVm();
    EXPECT_EQ(Eval(*vm, "var __seen = [];"
                        "var __reads = new Proxy({}, { has: function (t, k) { __seen.push(String(k)); return false; } });"
                        "'ready'"),
              "ready");
    // The line break after the code keeps a trailing `//` comment from swallowing the closing
    // brace. The result "object" also shows that the library ran to its end without throwing.
    EXPECT_EQ(Eval(*vm, "with (__reads) {\n" + std::string(*code) + "\n}; typeof __seen"), "object") << path;
    std::string seen = Eval(*vm, "__seen.join(',')");
    // The bound is `<`, so an empty list adds nothing. With `<=`, a library that reads no globals
    // would gain one empty name.
    for (size_t pos = 0, next; pos < seen.size(); pos = next + 1) {
      next = seen.find(',', pos);
      if (next == std::string::npos) next = seen.size();
      names.insert(seen.substr(pos, next - pos));
    }
  }
  // The `with` object also records built-ins such as Object, so names that a bare VM already has
  // are dropped here.
  auto standard = engine::Vm::New();
  EXPECT_TRUE(standard.ok());
  std::set<std::string> out;
  for (const std::string& n : names) {
    if (Eval(**standard, "'" + n + "' in globalThis") != "true") out.insert(n);
  }
  return out;
}

// What the factory relies on to load libraries lazily (factory.cc): the list of what each one
// reads as it loads is complete, and none reads another one's globals (Buffer, which every VM
// has, excepted).
TEST(Libraries, ReadsAtLoadAreWhatEachReallyReads) {
  std::vector<std::string> paths;
  for (const LibraryInfo& l : Libraries()) paths.push_back(l.path);
  // The factory's table and the embedded package entries are separate lists, and this keeps them
  // in the same order.
  EXPECT_EQ(paths, LibraryPaths());
  for (const LibraryInfo& l : Libraries()) {
    std::set<std::string> reads = ReadsAtLoad(l.path);
    std::set<std::string> listed(l.readsAtLoad.begin(), l.readsAtLoad.end());
    std::string text;
    for (const std::string& n : reads) text += " " + n;
    // Both directions matter. An unlisted read could see a value the script has changed, while a
    // listed name that is never read could become a trigger that loads the library needlessly.
    EXPECT_EQ(reads, listed) << l.path << " reads" << text;
    for (const LibraryInfo& other : Libraries()) {
      // A library may read its own names, as lodash does with `_`.
      if (other.path == l.path) continue;
      for (const std::string& g : other.globals) {
        if (g == "Buffer") continue;
        EXPECT_FALSE(reads.count(g)) << l.path << " reads " << g << " of " << other.path;
      }
    }
  }
}

// A library runs in a VM when a script first uses it, yet finds the globals it reads as it loads
// as they were in a new VM, whatever the script did before.
TEST(Libraries, LoadedOnFirstUseAsInANewVm) {
  struct Case {
    const char* what;
    const char* src;
    const char* want;
  };
  // Several rows also check that loading leaves the script's changes alone: `require` stays
  // undefined after CryptoJS loads, and `self` stays the script's object without Date. The
  // `define` row would throw if lodash loaded after the assignment and called it as an AMD loader.
  // Assigning to `moment` before its first use must keep the assigned value.
  const Case cases[] = {
      {"lodash saw the buffer module as Buffer (no Buffer.isBuffer there)",
       "[_.isBuffer(Buffer.from([1])), Buffer.isBuffer(_.cloneDeep(Buffer.from([1, 2])))].join()", "false,true"},
      {"require deleted first", "delete require; [CryptoJS.MD5('a').toString().length, typeof require].join()",
       "32,undefined"},
      {"crypto replaced first",
       "crypto = { getRandomValues: function () { throw new Error('mine'); } };"
       "[CryptoJS.lib.WordArray.random(8).sigBytes, typeof crypto.getRandomValues].join()",
       "8,function"},
      {"Buffer replaced first", "Buffer = null; [_.isBuffer(new Uint8Array(1)), typeof iconv.encode('a', 'gbk')].join()",
       "false,object"},
      {"a global `self` declared first", "var self = { Object: Object }; [typeof _.now(), typeof self.Date].join()",
       "number,undefined"},
      {"a global `process` declared first",
       "var process = { env: null, versions: null }; iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')", "你"},
      {"a global `define` assigned first",
       "define = function () { throw new Error('not an AMD loader'); }; define.amd = {}; typeof _.map", "function"},
      {"apilib hidden from them", "typeof moment.utc + typeof apilib", "functionobject"},
      {"typeof", "[typeof CryptoJS, typeof lodash, typeof moment, typeof xmlJs, typeof formulajs, typeof iconv,"
                 " typeof bcd].join()",
       "object,function,function,object,object,object,object"},
      {"enumerable, writable", "var d = Object.getOwnPropertyDescriptor(globalThis, 'moment');"
                               "[d.enumerable, d.writable, d.configurable, d.value === moment].join()",
       "true,true,true,true"},
      {"replaced before use", "moment = 'mine'; [moment, typeof moment.utc].join()", "mine,undefined"},
      {"global object sealed first", "Object.seal(globalThis); [typeof lodash.map, CryptoJS.MD5('a').toString().length].join()",
       "function,32"},
      {"global object not extensible first",
       "Object.preventExtensions(globalThis); [typeof iconv.decode, typeof bcd.encode].join()", "function,function"},
  };
  for (const Case& c : cases) {
    // These scripts delete, replace or seal globals, and a library loads only once per VM, so
    // sharing one would spoil the rows that follow.
    auto vm = NewVm();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(Eval(*vm, c.src), c.want) << c.what;
  }
}

}  // namespace
}  // namespace brisklet::script
