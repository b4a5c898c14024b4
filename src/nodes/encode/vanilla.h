// The vanilla node format: the tree packed into the VERTEXES, SEGS,
// SSECTORS and NODES lumps of 16-bit fields that every engine reads. This
// encoder alone knows the format's limits and says, in the reasons it
// gives, which of them a level passes.
#pragma once

#include <cstdint>
#include <string>

#include "nodes/nodes.h"

// What the format can hold, for the build (NodesOptions::limits): 32767
// segs to start with, since a subsector's seg count is signed 16-bit and
// a run may hold every seg, and 32768 vertices, since vertex numbers are
// signed 16-bit.
NodesLimits vanilla_limits();

// The four lumps of the tree, in the order VERTEXES, SEGS, SSECTORS, NODES:
// the vertices as built; each seg's six fields; each subsector's seg count
// and first seg (a seg's offset as the tree keeps it, modulo 65536); each
// node's partition line (a direction beyond 16 bits divided by the
// smallest common factor of dx and dy that brings it within them), its
// right box and left box (top, bottom, left, right), then its right child
// and left child (a node number, or 0x8000 with a subsector number).
// Refuses (ok false, error.after_build set) a tree with more than 32767
// subsectors, whose numbers the child fields cannot hold beside the
// subsector bit, one whose last subsector starts beyond seg 65535, the
// largest first seg a subsector can name, and one with a node whose
// direction no common factor brings within 16 bits (told first).
// REQUIRES: `tree` was built with vanilla_limits().
NodesEncoded vanilla_encode(const NodesTree& tree);

// Why a tree built with larger limits does not fit the vanilla format, in
// the words a build with vanilla_limits() or vanilla_encode() would have
// refused it: more segs to start with than vanilla_limits() allow, more
// vertices, a seg on a linedef past 32767 (the seg's linedef field is
// signed), or what vanilla_encode() refuses. Empty when it fits: then
// vanilla_encode() packs it exactly as it packs the same level built with
// vanilla_limits().
std::string vanilla_misfit(const NodesTree& tree);

// A node's direction as 16-bit dx and dy fields can hold it (the extended
// format's nodes have the same fields): within them as it is, or divided
// by the smallest common factor of dx and dy that brings both within
// them, which keeps the line and its sense. False when no factor does it.
bool vanilla_written_direction(const NodesNode& n, int16_t* dx, int16_t* dy);

// The reason of the first node whose direction vanilla_written_direction()
// cannot write, or empty.
std::string vanilla_direction_misfit(const NodesTree& tree);
