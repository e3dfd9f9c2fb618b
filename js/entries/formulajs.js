// formulajs as one object of its spreadsheet functions (SUM, AVERAGE, ...).
module.exports = require('@formulajs/formulajs');
