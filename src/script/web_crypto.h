// The Web Crypto entropy call every VM offers as `crypto.getRandomValues`.
//
// CryptoJS (WordArray.random, and so AES with a passphrase, whose salt is random) takes its
// randomness from the first of globalThis.crypto, msCrypto or require('crypto') it finds when it
// loads, and throws without one: the object must be a global before the libraries run.
#pragma once

#include "script/engine/vm.h"

namespace brisklet::script {

// Most bytes one getRandomValues call fills, as in the Web Crypto API.
inline constexpr size_t kMaxRandomBytes = 65536;

// An object with getRandomValues(array): fills a typed array of integers with bytes from the
// operating system's random source (getrandom(2)) and returns the same array. A float array, a
// DataView or anything else, and an array of more than kMaxRandomBytes bytes, throw.
engine::Value NewCryptoObject(engine::Vm& vm);

}  // namespace brisklet::script
