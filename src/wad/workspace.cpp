#include "wad/workspace.h"

void LevelWorkspace::allocate(int32_t count) {
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  dir_in.assign(n, DirEntry{});
  dir_out.assign(n, DirEntry{});
  lump_data.assign(n, LumpData{});
  lump_changed.assign(n, 0);
  entry_count.assign(n, 0);
  added.clear();
}

void LevelWorkspace::release() {
  dir_in = {};
  dir_out = {};
  lump_data = {};
  lump_changed = {};
  entry_count = {};
  added = {};
  level = kNoLevel;
  level_end = 0;
}
