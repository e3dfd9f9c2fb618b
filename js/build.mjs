// Bundles each preloaded library into one standalone file that, run as non-strict global code
// where `module`, `exports` and `define` do not exist, defines exactly one global.
//
//   node build.mjs <output dir>
//
// The output files are embedded into the executable by CMake; nothing reads them at run time.
import * as esbuild from 'esbuild';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node build.mjs <output dir>');
  process.exit(2);
}

// Load order matters to the VM factory; the file names are its embedded paths.
export const packages = [
  { file: 'bcd.js', entry: './bcd.js', global: 'bcd' },
  { file: 'buffer.js', entry: 'buffer', global: 'Buffer' },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: './entries/moment.js', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', entry: './entries/formulajs.js', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite' },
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

mkdirSync(outDir, { recursive: true });
for (const p of packages) {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: [p.entry],
    outfile: path.join(outDir, p.file),
    bundle: true,
    format: 'iife',
    globalName: p.global,
    platform: 'browser',
    target: 'es2020',
    charset: 'utf8',
    legalComments: 'inline',
    logLevel: 'warning',
    plugins: [emptyCoreModules],
  });
  if (result.errors.length > 0) process.exit(1);
}
