// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the spool's headers and
// records: table-driven, eight bytes a step, the same on every machine whatever its instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brisklet::mq::spool {

// The checksum of `bytes`, continuing `crc` (the checksum of what came before, 0 to start).
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

inline uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0) {
  return Crc32c(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), crc);
}

}  // namespace brisklet::mq::spool
