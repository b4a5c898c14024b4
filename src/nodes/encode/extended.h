// The extended node format that the limit-removing engines read: the whole
// tree in one NODES lump of 32-bit counts and indices, the split vertices
// in 16.16 fixed point at their exact places, and SEGS and SSECTORS left
// empty. This encoder alone knows what the format can hold.
#pragma once

#include <cstdint>

#include "nodes/nodes.h"

// The two forms of the format: the same bytes after the signature, stored
// as they are (XNOD) or as one zlib stream (ZNOD).
enum class ExtendedForm { kPlain, kCompressed };

// The most linedefs a level may have: a seg names its line in 16 bits, and
// 65535 is left to the engines as "no line".
constexpr int64_t kExtendedMostLines = 65535;

// What the format can hold, for the build (NodesOptions::limits): the
// builder's own bounds, since every count and index is 32-bit.
NodesLimits extended_limits();

// The four lumps of the tree, in the order VERTEXES, SEGS, SSECTORS, NODES.
// VERTEXES holds the level's own (kept) vertices, SEGS and SSECTORS are
// empty, and NODES holds the signature ("XNOD" or "ZNOD"), then: u32 own
// vertex count, u32 added vertex count, the added vertices as fixed-point
// x and y; u32 subsector count and a u32 seg count per subsector; u32 seg
// count and per seg u32 v1, u32 v2, u16 linedef, u8 side; u32 node count
// and per node the partition and boxes as 16-bit fields (each box from the
// exact places of the seg ends below the child: the floor of the least and
// the ceiling of the greatest coordinate), then the right
// and left child as u32 (bit 31 set: a subsector number); a direction
// beyond 16 bits is written as the vanilla encoder writes it. The compressed
// form is written at one fixed zlib level, so that the bytes are the same
// wherever the program runs. Refuses (ok false, error.after_build set) a
// tree with a seg on a line past kExtendedMostLines - 1, one with a node
// whose direction no common factor brings within 16 bits, and one whose
// compressed form cannot be made (no memory).
NodesEncoded extended_encode(const NodesTree& tree, ExtendedForm form);
