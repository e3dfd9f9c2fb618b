// CRC computations behind the script object `crc`, with per-VM caches of lookup tables.
//
// All four use the reflected (least-significant-bit-first) table update
//   crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
// Crc16, Crc32 and Crc64 build one 256-entry table per polynomial, where entry i is i after eight
// steps of: shift right by one bit, and XOR the polynomial in when the bit shifted out was 1. So
// the polynomial is given in its bit-reversed form (0xA001 for the CRC-16 polynomial 0x8005,
// 0xEDB88320 for CRC-32, 0xD800000000000000 for CRC-64/GO-ISO).
//   Crc16: initial 0xFFFF, no final XOR (with 0xA001 it equals CRC-16/MODBUS).
//   Crc32, Crc64: initial value and final XOR all ones.
//   CrcModbus: CRC-16/MODBUS over a fixed table.
//
// Caches are safe for concurrent use: a lookup reads an immutable snapshot of the cache, and a
// table is built at most once per polynomial (building is serialised, with a second lookup under
// the lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace brisklet::script {

template <class T>
class CrcTableCache {
 public:
  using Table = std::array<T, 256>;

  CrcTableCache() : tabs_(std::make_shared<const Map>()) {}

  // The table of `polynomial`, built and stored when absent.
  std::shared_ptr<const Table> ComputeIfAbsent(T polynomial) {
    std::shared_ptr<const Map> snapshot = tabs_.load();
    if (auto it = snapshot->find(polynomial); it != snapshot->end()) return it->second;
    std::lock_guard<std::mutex> lk(lock_);
    snapshot = tabs_.load();
    if (auto it = snapshot->find(polynomial); it != snapshot->end()) return it->second;
    auto table = std::make_shared<const Table>(MakeTable(polynomial));
    auto next = std::make_shared<Map>(*snapshot);
    next->emplace(polynomial, table);
    tabs_.store(std::move(next));
    builds_.fetch_add(1);
    return table;
  }

  // How many tables this cache has built.
  uint64_t Builds() const { return builds_.load(); }

  static Table MakeTable(T polynomial) {
    Table t{};
    for (unsigned i = 0; i < 256; ++i) {
      T v = static_cast<T>(i);
      for (int k = 0; k < 8; ++k) v = (v & 1) ? static_cast<T>((v >> 1) ^ polynomial) : static_cast<T>(v >> 1);
      t[i] = v;
    }
    return t;
  }

 private:
  using Map = std::map<T, std::shared_ptr<const Table>>;
  std::atomic<std::shared_ptr<const Map>> tabs_;
  std::mutex lock_;
  std::atomic<uint64_t> builds_{0};
};

class Crc16 : public CrcTableCache<uint16_t> {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t polynomial);
};

class Crc32 : public CrcTableCache<uint32_t> {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t polynomial);
};

class Crc64 : public CrcTableCache<uint64_t> {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t polynomial);
};

class CrcModbus {
 public:
  static uint16_t Checksum(std::span<const uint8_t> data);
};

// The fixed CRC-16/MODBUS table (reflected 0xA001).
extern const std::array<uint16_t, 256> crcModbusTab;

// A script number converted to an integer (fraction dropped) and taken modulo 2^64, so exact
// negative numbers give their two's-complement bits and numbers at or above 2^63 their own bits.
uint64_t PolynomialBits(double value);

}  // namespace brisklet::script
