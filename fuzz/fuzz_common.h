// What the fuzz targets share: guards against inputs that only measure the
// machine's memory, and stand-ins for the lumps a build would install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "levelio/level.h"
#include "levelio/records.h"

// True when the WAD directory in `data` places a lump (of any size, even 0)
// more than `slack` bytes past the end of the data. The reader zero-fills
// such lumps, and the in-place layout keeps every lump at or above its
// input offset, so a file of a few bytes becomes buffers and images of up
// to 4 GiB: that measures the allocator, not the code, and the targets pass
// over such files until the reader refuses them and the writer lays out
// empty lumps from their neighbours. The corpus keeps the ones found
// (regression-far-*), for the day this guard goes.
inline bool fuzz_lumps_far_past_end(const uint8_t* data, size_t size, int64_t slack = int64_t{1} << 20) {
  if (size < sizeof(WadHeader)) return false;
  auto le32 = [&](size_t at) {
    uint32_t u = 0;
    for (size_t k = 0; k < 4; ++k) u |= static_cast<uint32_t>(data[at + k]) << (8 * k);
    return static_cast<int32_t>(u);
  };
  const int32_t count = le32(4);
  const int32_t offset = le32(8);
  if (count <= 0 || offset < 0) return false;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t at = offset + i * static_cast<int64_t>(sizeof(DirEntry));
    if (at + static_cast<int64_t>(sizeof(DirEntry)) > static_cast<int64_t>(size)) break;
    const int64_t lump_offset = le32(static_cast<size_t>(at));
    const int64_t lump_size = le32(static_cast<size_t>(at) + 4);
    if (lump_offset + lump_size > static_cast<int64_t>(size) + slack) return true;
  }
  return false;
}

// `count` records of type Record filled from `seed`.
template <class Record>
std::vector<Record> fuzz_records(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count * sizeof(Record));
  for (uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  std::vector<Record> records(count);
  if (count != 0) std::memcpy(records.data(), bytes.data(), bytes.size());
  return records;
}

template <class Record>
void fuzz_install(LevelPosition position, size_t count, uint32_t seed) {
  const std::vector<Record> records = fuzz_records<Record>(count, seed);
  level_install(position, records.data(), records.size());
}

// Stand-ins for what a build of the level in hand installs: VERTEXES grown
// by a few, SEGS, SSECTORS and NODES in proportion to the LINEDEFS, and a
// BLOCKMAP; `knob` (from the input) varies the sizes, so lumps grow and
// shrink and the writer moves the ones behind them.
inline void fuzz_install_build(const Level& level, uint32_t knob) {
  const size_t n = level.lines.size();
  fuzz_install<Vertex>(kPosVertexes, level.vertices.size() + (knob & 7), knob);
  fuzz_install<Seg>(kPosSegs, 2 * n + ((knob >> 3) & 3), knob + 1);
  fuzz_install<SSector>(kPosSsectors, n / 2 + 1, knob + 2);
  fuzz_install<Node>(kPosNodes, n / 2, knob + 3);
  fuzz_install<uint16_t>(kPosBlockmap, 4 + ((knob >> 5) & 31) * (n + 1), knob + 4);
}
