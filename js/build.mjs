// Bundles each preloaded library into one standalone file: non-strict global code that, run where
// `module`, `exports` and `define` do not exist, defines no global at all and ends with the
// library's export as its completion value (what running the script returns). The VM factory
// decides under which global names a VM offers it, and when the library runs. Each output is
// checked for exactly that before it is written.
//
//   node build.mjs <output dir>
//
// The output files are embedded into the executable by CMake; nothing reads them at run time.
import * as esbuild from 'esbuild';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node build.mjs <output dir>');
  process.exit(2);
}

// The order is the VM factory's; the file names are its embedded paths. `global`: the name the
// factory gives the export (documentation; the bundle itself defines none). keepNames: bundles
// with a copy of the buffer module, whose class esbuild would otherwise rename (Buffer2); scripts
// and libraries compare constructor names. Elsewhere it only slows every VM's start.
export const packages = [
  { file: 'bcd.js', entry: './bcd.js', global: 'bcd', keepNames: true },
  { file: 'buffer.js', entry: 'buffer', global: 'Buffer', keepNames: true },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: './entries/moment.js', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', entry: './entries/formulajs.js', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite', keepNames: true },
];

// Node core modules some libraries reach for on optional paths (streams, native crypto); in a
// script VM they are absent, which those libraries already handle.
const emptyCoreModules = {
  name: 'empty-core-modules',
  setup(build) {
    build.onResolve({ filter: /^(stream|crypto)$/ }, (args) => ({
      path: args.path,
      namespace: 'empty-core-module',
    }));
    build.onLoad({ filter: /.*/, namespace: 'empty-core-module' }, () => ({
      contents: 'module.exports = {};',
      loader: 'js',
    }));
  },
};

const EXPORT = '__brisklet_export__';

// esbuild's IIFE assigns its result to a `var`, which would be a global of the VM. Without the
// assignment the IIFE is the script's last expression statement, so its value (the library's
// export) is the script's completion value.
function exportAsCompletionValue(code, name) {
  const head = `var ${EXPORT} = `;
  const at = code.indexOf(head);
  if (at < 0 || code.indexOf(head, at + 1) >= 0 || code.indexOf(EXPORT, at + head.length) >= 0) {
    throw new Error(`unexpected bundle shape for ${name}`);
  }
  return code.slice(0, at) + code.slice(at + head.length);
}

// Runs the bundle in an empty context: it must define no global and give back an object or a
// function.
function check(code, p) {
  const context = vm.createContext({});
  const before = new Set(Object.getOwnPropertyNames(vm.runInContext('this', context)));
  const value = vm.runInContext(code, context, { filename: p.file });
  const added = Object.getOwnPropertyNames(vm.runInContext('this', context)).filter((k) => !before.has(k));
  if (added.length !== 0) {
    throw new Error(`${p.file} defines the globals ${JSON.stringify(added)}`);
  }
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
    throw new Error(`${p.file} gives back ${typeof value} instead of the export of ${p.global}`);
  }
}

mkdirSync(outDir, { recursive: true });
for (const p of packages) {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: [p.entry],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: EXPORT,
    platform: 'browser',
    target: 'es2020',
    charset: 'utf8',
    keepNames: Boolean(p.keepNames),
    legalComments: 'inline',
    logLevel: 'warning',
    plugins: [emptyCoreModules],
  });
  const code = exportAsCompletionValue(result.outputFiles[0].text, p.global);
  check(code, p);
  writeFileSync(path.join(outDir, p.file), code);
}
