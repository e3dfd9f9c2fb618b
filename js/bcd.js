// Packed BCD codec for device frames: each byte holds two decimal digits, (tens << 4) | ones.
// Bundled with its own copy of the buffer module; Buffer.isBuffer of any copy accepts its output,
// since every copy marks its instances the same way.
'use strict';

const { Buffer } = require('buffer');

// PACKED[v] is the byte of the two-digit value v (0..99).
const PACKED = [];
for (let v = 0; v < 100; v++) {
  PACKED.push(((v / 10) << 4) | (v % 10));
}

// encode(number[, length | buffer]): the number as unsigned 32-bit BCD, most significant pair
// first. Missing high pairs are zero bytes; pairs that do not fit are dropped from the high end.
function encode(number, target) {
  let n = number >>> 0;
  const pairs = [];
  while (n > 0) {
    pairs.push(PACKED[n % 100]);
    n = Math.floor(n / 100);
  }
  let out;
  if (Buffer.isBuffer(target)) {
    out = target;
  } else {
    out = Buffer.alloc(target === undefined ? pairs.length : target);
  }
  const length = out.length;
  for (let j = 0; j < length; j++) {
    out[length - 1 - j] = j < pairs.length ? pairs[j] : 0;
  }
  return out;
}

// decode(bytes): the decimal value of packed BCD bytes (a Buffer or an array of byte values).
function decode(bytes) {
  let value = 0;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    const hi = (b >> 4) & 0x0f;
    const lo = b & 0x0f;
    if (hi > 9 || lo > 9) {
      throw new Error('wrong buffer');
    }
    value = value * 10 + hi;
    value = value * 10 + lo;
  }
  return value;
}

module.exports = { encode, decode };
