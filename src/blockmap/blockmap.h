// Builds a level's BLOCKMAP lump: a grid of 128-unit blocks over the level
// with one list per block of the linedefs that pass through it.
#pragma once

#include <cstdint>

#include "levelio/records.h"

// Why a level got an empty BLOCKMAP instead of its lump.
enum class BlockmapProblem {
  kNone,
  kOffsetsOverflow,   // a block list would start beyond word 65535
  kOriginOutOfRange,  // the grid's origin lies below -32768
  kNoLines,           // no linedefs: nothing to build
};

// Builds the BLOCKMAP of `count` linedefs over `vertices`. *lump receives
// the words, host order; they stay valid until the next call, and the
// caller must not free them. Returns the number of words (0, with *problem
// set, when the lump cannot describe the level).
// REQUIRES: every v1 and v2 names an element of `vertices`.
int blockmap_make(const uint16_t** lump, const LineDef* lines, int32_t count, const Vertex* vertices,
                  BlockmapProblem* problem = nullptr);
