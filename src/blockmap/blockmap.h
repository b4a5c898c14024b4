// Builds a level's BLOCKMAP lump: a grid of 128-unit blocks over the level
// with one list per block of the linedefs that pass through it.
#pragma once

#include <cstdint>
#include <vector>

#include "levelio/records.h"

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

// Builds the BLOCKMAP of `count` linedefs over `vertices`. *lump receives
// the words, host order; they stay valid until the next call, and the
// caller must not free them. Returns the number of words (0, with *problem
// set and *lump pointing at an empty lump, when the lump cannot describe
// the level). Line indices are written as their low 16 bits.
// REQUIRES: every v1 and v2 names an element of `vertices`.
int blockmap_make(const uint16_t** lump, const LineDef* lines, int32_t count, const Vertex* vertices,
                  BlockmapProblem* problem = nullptr);
