// The vanilla node format: the tree packed into the VERTEXES, SEGS,
// SSECTORS and NODES lumps of 16-bit fields that every engine reads. This
// encoder alone knows the format's limits and says, in the reasons it
// gives, which of them a level passes.
#pragma once

#include "nodes/nodes.h"

// What the format can hold, for the build (NodesOptions::limits): 32767
// segs to start with, since a subsector's seg count is signed 16-bit and
// a run may hold every seg, and 32768 vertices, since vertex numbers are
// signed 16-bit.
NodesLimits vanilla_limits();

// The four lumps of the tree, in the order VERTEXES, SEGS, SSECTORS, NODES:
// the vertices as built; each seg's six fields; each subsector's seg count
// and first seg; each node's partition line (its direction kept to 16
// bits), its right box and left box (top, bottom, left, right), then its
// right child and left child (a node number, or 0x8000 with a subsector
// number). Refuses (ok false, error.after_build set) a tree with more than
// 32767 subsectors, whose numbers the child fields cannot hold beside the
// subsector bit, and one whose last subsector starts beyond seg 65535, the
// largest first seg a subsector can name.
// REQUIRES: `tree` was built with vanilla_limits().
NodesEncoded vanilla_encode(const NodesTree& tree);
