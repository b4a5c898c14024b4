// The bytes of a lump as a file holds them: numbers appended in little-
// endian order whatever the host's, the one place where the encoders and
// the blockmap turn values into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class LumpWriter {
 public:
  // `bytes`: the room to take at once, the lump's size when it is known.
  explicit LumpWriter(size_t bytes = 0) { bytes_.reserve(bytes); }

  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void s16(int16_t v) { u16(static_cast<uint16_t>(v)); }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void s32(int32_t v) { u32(static_cast<uint32_t>(v)); }

  size_t size() const { return bytes_.size(); }
  // The bytes written, handed over.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};
