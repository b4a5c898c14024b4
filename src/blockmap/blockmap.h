// Builds a level's BLOCKMAP lump: a grid of 128-unit blocks over the level
// with one list per block of the linedefs that pass through it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/build_input.h"

// Why a level got an empty BLOCKMAP instead of its lump.
enum class BlockmapProblem {
  kNone,
  kOffsetsOverflow,   // a block list would start beyond word 65535
  kOriginOutOfRange,  // the grid's origin lies below -32768
  kNoLines,           // no linedefs: nothing to build
};

// The lines entered so far into one block, each entry a line index plus 1,
// ended by the first entry that is 0. A grid slot holds no list (no
// entries) until the first line reaches its block.
struct BlockList {
  std::vector<uint16_t> entries;  // empty while the slot holds no list
  int32_t count = 0;              // lines entered; entries[count] is the terminating 0
};

// Enters line `line` into the block of grid slot `slot`, first creating the
// block's list, zero-filled with room for min(line_count, 50) entries, when
// the slot holds none. A full list grows, so the terminating 0 always stays.
// REQUIRES: 0 <= line < line_count.
void blockmap_add_line(BlockList& slot, int32_t line, int32_t line_count);

// Builds the BLOCKMAP of `lines` over `vertices` (the level's own and the
// split vertices the node builder added) and returns its words, host
// order; the caller owns them. Each line is listed in every block its walk
// enters and in every block whose open square (not only its edge or corner)
// it passes through. Returns no words, with *problem set, when the
// lump cannot describe the level (otherwise *problem is kNone). Line indices
// are written as their low 16 bits. Keeps nothing between calls.
// REQUIRES: fewer than 2^31 lines; every v1 and v2 names an element of
// `vertices`; the coordinates of those are 16-bit map units.
std::vector<uint16_t> blockmap_make(std::span<const BuildLine> lines, std::span<const BuildVertex> vertices,
                                    BlockmapProblem* problem = nullptr);

// The BLOCKMAP lump of the words blockmap_make returned, each word
// little-endian.
NamedLump blockmap_lump(std::span<const uint16_t> words);
