/*
 * Resets the workspace's parallel arrays together and tracks offsets corrected late: settle
 * applies the distance owed below a bound, and moved keeps that boundary right when the directory
 * gains or loses an entry.
 */
#include "wad/workspace.h"

#include <algorithm>

namespace {

// Forgets what the writer kept of an earlier layout.
void forget_layout(LevelWorkspace& w) {
  w.laid_out = false;
  w.directory_pending = 0;
  w.shift_from = 0;
  w.shift = 0;
  w.gaps = {};
}

}  // namespace

void LevelWorkspace::allocate(int32_t count) {
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  dir_in.assign(n, DirEntry{});
  dir_out.assign(n, DirEntry{});
  lump_data.assign(n, LumpData{});
  lump_changed.assign(n, 0);
  entry_count.assign(n, 0);
  added.clear();
  dropped.clear();
  dropped_count = 0;
  forget_layout(*this);
}

void LevelWorkspace::release() {
  dir_in = {};
  dir_out = {};
  lump_data = {};
  lump_changed = {};
  entry_count = {};
  added = {};
  dropped = {};
  dropped_count = 0;
  level = kNoLevel;
  level_end = 0;
  gl_end = 0;
  forget_layout(*this);
}

void LevelWorkspace::settle(size_t end) {
  end = std::min(end, dir_in.size());
  if (end <= shift_from) return;
  if (shift != 0) {
    // With shift_from 5 and shift 100, settle(8) adds 100 to entries 5 to 7; those from 8 on still
    // owe it.
    for (size_t i = shift_from; i < end; ++i) {
      dir_in[i].offset = static_cast<int32_t>(dir_in[i].offset + shift);
      dir_out[i].offset = static_cast<int32_t>(dir_out[i].offset + shift);
    }
  }
  shift_from = end;
  if (shift_from == dir_in.size()) shift = 0;  // none owes it any more
}

void LevelWorkspace::moved(size_t index, bool inserted) {
  if (inserted) {
    // An entry inserted right at the boundary counts as up to date: at 5 with shift_from 5, the
    // boundary becomes 6.
    if (index <= shift_from) ++shift_from;
    if (index < gl_end) ++gl_end;
  } else {
    if (index < shift_from) --shift_from;
    if (index < gl_end) --gl_end;
  }
}
