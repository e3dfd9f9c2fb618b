/*
 * Computes table-driven CRCs and turns script numbers into polynomial bits. The polynomial-taking
 * checksums fetch a table from their inherited cache and fold the bytes in one by one, while the
 * Modbus one reads a fixed table. Empty input skips the loop, giving 0xFFFF for 16 bits and 0 for
 * the wider ones.
 */
#include "script/crc.h"

#include <cmath>

namespace brisklet::script {

const std::array<uint16_t, 256> crcModbusTab = CrcTableCache<uint16_t>::MakeTable(0xA001);

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t polynomial) {
  // The returned pointer is dropped at once, but the reference stays valid while this object
  // lives, because the cache never removes a table.
  const Table& t = *ComputeIfAbsent(polynomial);
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = static_cast<uint16_t>(t[(crc ^ b) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t polynomial) {
  const Table& t = *ComputeIfAbsent(polynomial);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t polynomial) {
  const Table& t = *ComputeIfAbsent(polynomial);
  uint64_t crc = ~uint64_t{0};
  for (uint8_t b : data) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ crcModbusTab[(crc ^ b) & 0xFF]);
  return crc;
}

uint64_t PolynomialBits(double value) {
  // NaN and the infinities have no integer value to cast.
  if (!std::isfinite(value)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  double t = std::trunc(value);
  if (t >= -kTwo63 && t < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(t));
  // Beyond +-2^63 a double is a multiple of 2^11, so reducing modulo 2^64 is exact.
  double m = std::fmod(t, kTwo64);  // in (-2^64, 2^64)
  if (m < -kTwo63) m += kTwo64;     // now in (0, 2^63)
  if (m >= kTwo63) return (uint64_t{1} << 63) | static_cast<uint64_t>(m - kTwo63);
  return static_cast<uint64_t>(static_cast<int64_t>(m));
}

}  // namespace brisklet::script
