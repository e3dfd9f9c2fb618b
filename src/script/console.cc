// The built-in modules `util` (format, inspect) and `console`, whose lines are records of the
// configured log, written through the VM's script logger (log.h): console.error at error level,
// warn at warning, log and info at info, debug at debug. A console line that went to standard
// output instead would miss the log file and its rotation, and bypass the repeat limit.
#include <string>
#include <vector>

#include "common/logger.h"
#include "script/log.h"
#include "script/require.h"

namespace brisklet::script {

using engine::HostCall;
using engine::HostResult;
using engine::Value;

namespace {

// Node.js-style formatting: printf-like %s %d %i %f %j %o %O %c %% in a leading format string,
// the remaining arguments appended with spaces; objects shown in a compact literal form.
const char kUtilSource[] = R"JS((function () {
  'use strict';
  function quote(s) {
    return "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
  }
  function fmt(v, depth, seen) {
    var t = typeof v;
    if (v === null) return 'null';
    if (t === 'undefined') return 'undefined';
    if (t === 'string') return quote(v);
    if (t === 'number') return Object.is(v, -0) ? '-0' : String(v);
    if (t === 'bigint') return v + 'n';
    if (t === 'boolean' || t === 'symbol') return v.toString();
    if (t === 'function') return '[Function: ' + (v.name || '(anonymous)') + ']';
    if (seen.indexOf(v) >= 0) return '[Circular]';
    if (v instanceof Error) return v.stack ? String(v) + '\n' + String(v.stack).replace(/\s+$/, '') : String(v);
    if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
    if (v instanceof RegExp) return String(v);
    var i, items = [];
    if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
      var name = (v.constructor && v.constructor.name) || 'TypedArray';
      var n = Math.min(v.length, 50);
      if (name === 'Buffer') {
        for (i = 0; i < n; i++) items.push((v[i] < 16 ? '0' : '') + v[i].toString(16));
        return '<Buffer' + (items.length ? ' ' + items.join(' ') : '') + (v.length > n ? ' ... ' + (v.length - n) + ' more bytes' : '') + '>';
      }
      for (i = 0; i < n; i++) items.push(String(v[i]));
      if (v.length > n) items.push('... ' + (v.length - n) + ' more items');
      return name + '(' + v.length + ') [' + (items.length ? ' ' + items.join(', ') + ' ' : '') + ']';
    }
    if (depth > 2) return Array.isArray(v) ? '[Array]' : '[Object]';
    seen.push(v);
    var out;
    if (Array.isArray(v)) {
      var m = Math.min(v.length, 100);
      for (i = 0; i < m; i++) items.push(fmt(v[i], depth + 1, seen));
      if (v.length > m) items.push('... ' + (v.length - m) + ' more items');
      out = items.length ? '[ ' + items.join(', ') + ' ]' : '[]';
    } else {
      var keys = Object.keys(v);
      for (i = 0; i < keys.length; i++) {
        var k = keys[i];
        items.push((/^[A-Za-z_$][\w$]*$/.test(k) ? k : quote(k)) + ': ' + fmt(v[k], depth + 1, seen));
      }
      out = items.length ? '{ ' + items.join(', ') + ' }' : '{}';
    }
    seen.pop();
    return out;
  }
  function inspect(v) { return fmt(v, 0, []); }
  function plain(a) { return typeof a === 'string' ? a : inspect(a); }
  function format(f) {
    var args = arguments, i = 1, k;
    if (typeof f !== 'string') {
      var all = [];
      for (k = 0; k < args.length; k++) all.push(plain(args[k]));
      return all.join(' ');
    }
    var str = f.replace(/%[sdifjoOc%]/g, function (x) {
      if (x === '%%') return '%';
      if (i >= args.length) return x;
      var a = args[i++];
      switch (x) {
        case '%s': return typeof a === 'object' && a !== null ? inspect(a) : typeof a === 'bigint' ? a + 'n' : String(a);
        case '%d': return typeof a === 'bigint' ? a + 'n' : typeof a === 'object' && a !== null ? 'NaN' : String(Number(a));
        case '%i': return typeof a === 'bigint' ? a + 'n' : String(parseInt(a, 10));
        case '%f': return String(parseFloat(a));
        case '%j': try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
        case '%o': case '%O': return inspect(a);
        default: return '';
      }
    });
    for (; i < args.length; i++) str += ' ' + plain(args[i]);
    return str;
  }
  return { format: format, inspect: inspect };
}))JS";

// The module's program; the object is made by the host (InstantiateBuiltin).
const char kConsoleSource[] = "undefined";

// One method of the console object: the property name scripts call, and the level its lines are
// logged at.
struct ConsoleMethod {
  const char* name;
  logger::Level level;
};
// InstantiateBuiltin makes one function for each row, so a further method needs only a row here.
constexpr ConsoleMethod kConsoleMethods[] = {
    {"log", logger::Level::Info},   {"info", logger::Level::Info},   {"debug", logger::Level::Debug},
    {"warn", logger::Level::Warn},  {"error", logger::Level::Error},
};

}  // namespace

// Names are matched exactly, and null means the name is not one of these modules. The text for
// console is only a placeholder program; its object comes from InstantiateBuiltin.
const char* BuiltinSource(const std::string& name) {
  if (name == "util") return kUtilSource;
  if (name == "console") return kConsoleSource;
  return nullptr;
}

// Makes the module's object from its compiled program. For util the program evaluates to a
// function, and calling that function gives the exports. For console the program's value is
// ignored: util is fetched through `require`, and each console method becomes a host function that
// carries util's format with it. The first error on the way is returned, so a half-filled console
// never reaches the caller.
common::Result<Value> InstantiateBuiltin(engine::Vm& vm, const std::string& name, const engine::Program& program,
                                         const Value& require) {
  auto factory = vm.Run(program);
  if (!factory) return factory.error();
  // Returning here also keeps the two modules from going round in circles: console requires util,
  // but util requires nothing.
  if (name == "util") return vm.Call(*factory, {});
  Value name_ = vm.NewString("util");
  // Asks `require` for util instead of running kUtilSource again, so the module comes from the
  // same place a script would get it. The span covers the single value name_, which stays alive
  // for the call.
  auto util = vm.Call(require, Value(), std::span<const Value>(&name_, 1));
  if (!util) return util.error();
  // Looked up once, when console is made. A script that later assigns another function to
  // util.format does not change what console prints.
  auto format = vm.Get(*util, "format");
  if (!format) return format.error();
  Value console = vm.NewObject();
  for (const ConsoleMethod& m : kConsoleMethods) {
    // Serves both as the writer's label and as the last argument of NewFunction, for example
    // "console.warn".
    const std::string label = std::string("console.") + m.name;
    // Made anew for each method and moved into its function, so whatever a writer remembers
    // between calls is not shared between, say, log and error. The lambda is mutable because a
    // captured writer would otherwise be const.
    ScriptLineWriter writer(label, m.level);
    Value fn = vm.NewFunction(
        m.name,
        [writer = std::move(writer)](HostCall& call) mutable -> HostResult {
          engine::Vm& v = call.vm();
          // The text is passed as a callback, which leaves it to Write whether formatting is done
          // at all. The callback refers to `call` and `v` by reference, so it must not be kept
          // beyond this call.
          writer.Write(call, LogOf(v), [&call, &v]() -> std::string {
            std::vector<Value> args;
            args.reserve(call.size());
            for (size_t i = 0; i < call.size(); ++i) args.push_back(call.Arg(i));
            // Data() is the format function given to NewFunction below. All arguments are passed
            // on unchanged, so console.log('%s=%d', 'n', 42) gives "n=42".
            auto text = v.Call(call.Data(), Value(), args);
            // Gathers both possible failures in one result: format itself throwing, for instance
            // from a getter on a logged object, or its value not converting to a string.
            auto s = text ? v.ToString(*text) : common::Result<std::string>(text.error());
            // A formatting failure becomes the text of the line and is not raised in the script,
            // so logging an awkward object does not stop the code that logs it.
            return s ? *s : "(the line could not be formatted: " + s.error().Text() + ")";
          });
          return HostResult();
        },
        0, *format, label);
    // An Error tests true when it holds a failure, so this leaves the loop on the first property
    // that cannot be set.
    if (common::Error err = vm.Set(console, m.name, fn)) return err;
  }
  return console;
}

}  // namespace brisklet::script
