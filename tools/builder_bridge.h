// The validator's convexity check still classifies segs with the builder's
// own side test, through the names it had when the builder kept one global
// build. This bridge gives it those names over one NodesBuild of its own,
// for validate.cpp alone (the build adds it to that file only). It goes
// once the validator has its own arithmetic.
#pragma once

#include "nodes/internal.h"

// The bridge build's record: the validator puts the level's vertices here.
extern NodesInfo& ninfo;
// nodes_select_side and nodes_side_reset of the bridge build.
int nodes_select_side(const WorkSeg* partition, const WorkSeg* seg);
void nodes_side_reset();
