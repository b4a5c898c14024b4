// The bytes of a lump as a file holds them: numbers written in little-
// endian order whatever the host's, the one place where the encoders and
// the blockmap turn values into bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// Writes the numbers of a lump of known size, one after the other.
class LumpWriter {
 public:
  // A lump of exactly `bytes` bytes, zero until written.
  explicit LumpWriter(size_t bytes) : bytes_(bytes) {}

  // REQUIRES (each): room for the value behind what is written.
  void u8(uint8_t v) { bytes_[at_++] = v; }
  void u16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) v = static_cast<uint16_t>(v << 8 | v >> 8);
    std::memcpy(bytes_.data() + at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void s16(int16_t v) { u16(static_cast<uint16_t>(v)); }
  void u32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
      v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    std::memcpy(bytes_.data() + at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void s32(int32_t v) { u32(static_cast<uint32_t>(v)); }

  size_t written() const { return at_; }
  // The lump, handed over.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;  // bytes written so far
};
