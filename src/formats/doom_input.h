// The build input of a Doom-format level: its LINEDEFS and VERTEXES
// records as the builders read them (model/build_input.h), free of the
// records' layout. Byte order is the reader's business: the records come
// in host order.
#pragma once

#include <span>

#include "model/build_input.h"
#include "wad/records.h"

// The vertices and lines of a level, in record order: a line's vertex
// numbers are read signed, as the records hold them (a negative one names
// no vertex), and it has a second side unless its left_side is -1.
BuildInput doom_build_input(std::span<const LineDef> lines, std::span<const Vertex> vertices);
