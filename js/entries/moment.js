// moment's ES module build: unlike its UMD file it never tries to load locale files through a
// global `require` (which, in a script VM, is the file-system module loader).
module.exports = require('moment/dist/moment.js').default;
