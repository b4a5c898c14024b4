// A quick look over a WAD's directory for the LINEDEFS and VERTEXES of the
// levels a run will build, so that their builds can start before the level
// loop reaches them. The look is only a guess at what the loop will read
// (an earlier pass may change the file, a level may be refused later):
// whoever uses a build made from it checks that the loop's level has
// exactly these records, and builds again when it has not.
#pragma once

#include <string_view>
#include <vector>

#include "file/file_image.h"
#include "wad/records.h"

struct LevelSource {
  std::vector<LineDef> lines;    // whole records, host order
  std::vector<Vertex> vertices;  // whole records, host order
};

// The records of every level named `requested` (every level when it is
// empty) that the reader's search would build, in directory order
// (wad_levels). A file whose header or directory cannot be read gives none.
std::vector<LevelSource> level_scan(FileImage& input, std::string_view requested);
