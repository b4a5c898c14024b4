// GL nodes: the tree of the normal nodes once more, for engines that draw
// each subsector as a closed convex polygon. Every leaf is closed along its
// convex cell (the half-planes of the partitions on its path from the
// root, clipped to the level's bounding box), cut down by the lines of its
// own walls: the real segs lie on that polygon's edges, and minisegs fill
// the stretches between them, on the partition lines. This encoder alone
// knows the GL lumps' two versions and their limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/build_input.h"
#include "nodes/nodes.h"

// What a GL encoding made, beside its lumps.
struct GlCounts {
  int version = 0;            // 2 or 5
  int64_t gl_vertices = 0;    // GL_VERT's vertices
  int64_t segs = 0;           // GL_SEGS's segs, minisegs among them
  int64_t minisegs = 0;
  int64_t partnered = 0;      // segs that name a partner
};

// The lumps GL_VERT, GL_SEGS, GL_SSECT, GL_NODES and GL_PVS (empty), in
// that order, of the tree built from `input`:
// - GL_VERT: "gNd2" or "gNd5", then per GL vertex its x and y as 16.16
//   fixed point (s32 each). The GL vertices are the exact places of the
//   split vertices the segs end at and the corners where minisegs meet;
//   a seg end at one of the level's own vertices names it in VERTEXES.
// - GL_SEGS: per seg, subsector by subsector, clockwise around each: start
//   and end vertex (u16 with bit 15 for a GL vertex in version 2, u32 with
//   bit 31 in version 5), u16 linedef (0xFFFF for a miniseg), u16 side, and
//   the partner, the seg on the other side of the same stretch (u16 in
//   version 2, u32 in version 5; all bits set for none).
// - GL_SSECT: per subsector its seg count and first seg (u16 each in
//   version 2, u32 in version 5), in the order of the tree's subsectors.
// - GL_NODES: the tree's nodes as NODES holds them in version 2; version 5
//   has u32 children with bit 31 for a subsector.
// Version 2 when the level's own vertices and the GL vertices each number
// fewer than 32768, the segs fewer than 65535 and the subsectors and nodes
// fewer than 32768; version 5 otherwise. A real seg may be cut into pieces
// where its partner across the line is cut; the normal lumps are not
// touched. Refuses (ok false, error.after_build set) a tree with a node
// whose direction no common factor brings within 16 bits.
// REQUIRES: `tree` was built from `input`; every seg's linedef is below
// 65535.
NodesEncoded gl_encode(const NodesTree& tree, const BuildInput& input, GlCounts* counts = nullptr);

// The marker lump that goes before the GL lumps of level `level`:
// "GL_" and the name for a name of up to five characters, else "GL_LEVEL".
// Its bytes are text lines "LEVEL=<name>" and "BUILDER=<builder>", each
// ended by a line feed: nothing that differs from run to run.
NamedLump gl_marker(const std::string& level, const std::string& builder);

// True when `name` is the name of a lump of a GL set after its marker.
bool gl_lump_name(const std::string& name);
