// What the fuzz targets share: guards against inputs that only measure the
// machine's memory, and stand-ins for the lumps a build would install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "levelio/records.h"
#include "levelio/workspace.h"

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

// Installs `count` records of `bytes_each` bytes at level position
// `position` of the current level, filled from `seed`, as the driver
// installs a rebuilt lump.
inline void fuzz_install(int32_t position, size_t count, uint32_t seed) {
  const size_t e = static_cast<size_t>(WInfo.level + position);
  std::vector<uint8_t> bytes(count * static_cast<size_t>(datasize[position]));
  for (uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  WInfo.lump_data[e] = std::move(bytes);
  WInfo.entry_count[e] = static_cast<int32_t>(count);
  WInfo.dir_out[e].size = static_cast<int32_t>(count) * datasize[position];
  WInfo.lump_changed[e] = 1;
}

// Stand-ins for what a build of the current level installs: VERTEXES grown
// by a few, SEGS, SSECTORS and NODES in proportion to the LINEDEFS, and a
// BLOCKMAP; `knob` (from the input) varies the sizes, so lumps grow and
// shrink and the writer moves the ones behind them.
inline void fuzz_install_build(uint32_t knob) {
  const std::vector<LineDef> lines = level_records<LineDef>(kPosLinedefs);
  const std::vector<Vertex> vertices = level_records<Vertex>(kPosVertexes);
  const size_t n = lines.size();
  fuzz_install(kPosVertexes, vertices.size() + (knob & 7), knob);
  fuzz_install(kPosSegs, 2 * n + ((knob >> 3) & 3), knob + 1);
  fuzz_install(kPosSsectors, n / 2 + 1, knob + 2);
  fuzz_install(kPosNodes, n / 2, knob + 3);
  fuzz_install(kPosBlockmap, 4 + ((knob >> 5) & 31) * (n + 1), knob + 4);
}
