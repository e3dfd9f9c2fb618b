// The built-in modules `util` (format, inspect) and `console` (log, info, debug to standard
// output; warn, error to standard error; each line starts with the local date and time, or is a
// record of the log where the log writes JSON to the standard streams).
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/logger.h"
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

// A factory: called with print and util, it returns the console object. Each method is a closure
// over its stream number, 1 or 2, and passes all its arguments on to format. `format` is looked up
// on util at every call, so a script that replaces it on that object also changes what console
// prints.
const char kConsoleSource[] = R"JS((function (print, util) {
  'use strict';
  function writer(stream) {
    return function () { print(stream, util.format.apply(null, arguments)); };
  }
  return {
    log: writer(1), info: writer(1), debug: writer(1),
    warn: writer(2), error: writer(2)
  };
}))JS";

// One line with the local date and time in front, in a single write so lines never interleave;
// a record of the log instead where the log writes JSON records to the standard streams.
void WriteLine(int fd, const std::string& text) {
  // Asked for every line, so the output form follows the logger's current state. The record gets
  // the bare text, without the stamp made below; the flag is true for standard error.
  if (logger::StandardStreamsCarryJson()) {
    logger::WriteStandardRecord(fd == STDERR_FILENO, text);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own struct. Plain localtime returns a shared static one, which VMs on
  // different threads could overwrite for each other.
  localtime_r(&now, &tm);
  char stamp[32];
  // With a four-digit year the stamp takes 20 characters, the trailing space included, so it fits
  // in 32 with its terminator. strftime returns 0 when the result does not fit.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // Built from the count, not the terminator: after a 0 the array's contents are unspecified, and
  // the line then simply starts with the text.
  std::string line(stamp, n);
  line += text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // write may accept part of the data, for example 60 of 100 bytes to a pipe; the next round then
  // sends the remaining 40. Such a line takes more than one write.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    // For any other error the rest of the line is dropped. The function returns nothing, so a
    // closed output does not become an error in the script.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

// Matches bare names exactly, so a prefixed name such as node:util has to be reduced before it
// gets here. Null means the name is not a built-in. The returned text has static storage and needs
// no freeing.
const char* BuiltinSource(const std::string& name) {
  if (name == "util") return kUtilSource;
  if (name == "console") return kConsoleSource;
  return nullptr;
}

// `program` must be the compiled BuiltinSource text of the same `name`: running it yields the
// factory function, which is then called to make the module. The match is not checked, and every
// name other than "util" takes the console path.
common::Result<Value> InstantiateBuiltin(engine::Vm& vm, const std::string& name, const engine::Program& program,
                                         const Value& require) {
  auto factory = vm.Run(program);
  if (!factory) return factory.error();
  // util's factory has no parameters and does not use `require`.
  if (name == "util") return vm.Call(*factory, {});
  Value name_ = vm.NewString("util");
  // Goes through `require` instead of running kUtilSource again, so console formats with the
  // object that `require` hands out. The span needs an addressable Value, hence the named local.
  auto util = vm.Call(require, Value(), std::span<const Value>(&name_, 1));
  if (!util) return util.error();
  // Captures nothing and reaches the VM through the call itself. Argument 0 is the stream number,
  // argument 1 the finished text.
  Value print = vm.NewFunction("print", [](HostCall& call) -> HostResult {
    auto text = call.vm().ToString(call.Arg(1));
    // The conversion can fail if a replaced format returned something with no string form; the
    // script sees that as an exception.
    if (!text) return HostResult::Throw(text.error().Text());
    // Just the number 2 selects standard error; any other value goes to standard output.
    WriteLine(call.Arg(0).AsNumber() == 2 ? STDERR_FILENO : STDOUT_FILENO, *text);
    return HostResult();
  });
  // The order must match the factory's parameters (print, util).
  return vm.Call(*factory, {print, *util});
}

}  // namespace brisklet::script
