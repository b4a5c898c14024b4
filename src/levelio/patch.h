// Reading and writing a TOLVA patch file: one level as text, in eight
// sections, into and out of WInfo.
#pragma once

#include <cstdint>

#include "levelio/file_image.h"
#include "levelio/workspace.h"

// Reads the one level of the patch file (first call of a run only).
// Returns 1 when the level is in WInfo, 0 when there is no (further) level.
int patch_read(FileImage& input, int32_t episode, int32_t mission, int32_t load_mask);

// Writes the level in WInfo as a complete patch file into the emptied
// output. Returns 1, or 0 with nothing written when WInfo.level is not 0.
int patch_write(FileImage& input, FileImage& output, int32_t in_place);
