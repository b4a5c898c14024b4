// What the fuzz targets share: stand-ins for the lumps a build would install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/doom.h"
#include "model/level.h"
#include "wad/level.h"
#include "wad/records.h"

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
void fuzz_install(LevelSearch& search, Level& level, const char* name, size_t count, uint32_t seed) {
  search.install(level, doom_lump(name, fuzz_records<Record>(count, seed)));
}

// Stand-ins for what a build of the level in hand installs: VERTEXES grown
// by a few, SEGS, SSECTORS and NODES in proportion to the LINEDEFS, and a
// BLOCKMAP; `knob` (from the input) varies the sizes, so lumps grow and
// shrink and the writer moves the ones behind them.
inline void fuzz_install_build(LevelSearch& search, Level& level, uint32_t knob) {
  const size_t n = level.lines.size();
  fuzz_install<Vertex>(search, level, "VERTEXES", level.vertices.size() + (knob & 7), knob);
  fuzz_install<Seg>(search, level, "SEGS", 2 * n + ((knob >> 3) & 3), knob + 1);
  fuzz_install<SSector>(search, level, "SSECTORS", n / 2 + 1, knob + 2);
  fuzz_install<Node>(search, level, "NODES", n / 2, knob + 3);
  fuzz_install<uint16_t>(search, level, "BLOCKMAP", 4 + ((knob >> 5) & 31) * (n + 1), knob + 4);
}
