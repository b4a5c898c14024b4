// The blockmap builder: walks every linedef through the 128-unit grid with
// integer arithmetic, collecting one list of lines per block, adds the line
// to the blocks it passes through that the walk's fixed-point crossings
// left out, then lays the lists out behind the header and the offset table.
#include "blockmap/blockmap.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "base/lump_writer.h"

namespace {

constexpr int64_t kBlockSize = 128;
constexpr int32_t kMargin = 8;          // the origin lies this far below the lowest vertex
constexpr int32_t kInitialRoom = 50;    // entries of a new list, its terminating 0 included
constexpr int64_t kLastOffset = 65535;  // the highest position an offset word can hold
constexpr uint16_t kListEnd = 0xFFFF;

// The grid under construction: one slot per block, in block index order.
struct Grid {
  std::vector<BlockList> slots;
  int64_t columns = 0;
  int64_t entered = 0;  // (line, block) pairs entered so far
};

int64_t sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

void blockmap_add_line(BlockList& slot, int32_t line, int32_t line_count) {
  if (slot.entries.empty()) slot.entries.assign(static_cast<size_t>(std::min(line_count, kInitialRoom)), 0);
  // Keep room for the terminating 0 behind the new line.
  if (static_cast<size_t>(slot.count) + 1 >= slot.entries.size()) {
    slot.entries.resize(std::max<size_t>(2 * slot.entries.size(), static_cast<size_t>(slot.count) + 2), 0);
  }
  slot.entries[static_cast<size_t>(slot.count)] = static_cast<uint16_t>(line + 1);
  ++slot.count;
}

namespace {

// A line's ends from the grid's origin.
struct GridLine {
  int64_t x1, y1, x2, y2;
};

// Enters `n` blocks for one line, starting at *block and moving it by `step`
// after each.
void blockmap_enter_run(Grid& grid, int64_t* block, int64_t n, int64_t step, int32_t line, int32_t line_count) {
  for (int64_t i = 0; i < n; ++i) {
    blockmap_add_line(grid.slots[static_cast<size_t>(*block)], line, line_count);
    ++grid.entered;
    *block += step;
  }
}

// Enters line `line`, running as `g`, into every block its walk reaches.
// A line that changes both column and row is walked row by
// row: in each row from the column where it entered the row to the column
// of the x at which it reaches the first y beyond the row, so a crossing's
// column is entered in both rows that meet there.
void blockmap_walk_line(Grid& grid, int32_t line, int32_t line_count, const GridLine& g) {
  const auto [x1, y1, x2, y2] = g;
  const int64_t sx = sign(x2 - x1);
  const int64_t sy = sign(y2 - y1);
  const int64_t c1 = x1 / kBlockSize;
  const int64_t r1 = y1 / kBlockSize;
  const int64_t c2 = x2 / kBlockSize;
  const int64_t r2 = y2 / kBlockSize;
  const int64_t columns = grid.columns;
  int64_t block = c1 + columns * r1;

  if (r1 == r2) {  // one block, or a run along the row
    blockmap_enter_run(grid, &block, std::abs(c2 - c1) + 1, sx, line, line_count);
    return;
  }
  if (c1 == c2) {  // a run up or down the column
    blockmap_enter_run(grid, &block, std::abs(r2 - r1) + 1, columns * sy, line, line_count);
    return;
  }

  const int64_t dx = x2 - x1;
  const int64_t dy = y2 - y1;
  const int64_t m = (dy * 1000) / dx;  // the slope, scaled by 1000
  // Distance in y to the first y beyond the start row: the bottom of the row
  // above, or the top of the row below (negative).
  const int64_t t = sy > 0 ? kBlockSize * r1 + kBlockSize - y1 : kBlockSize * r1 - 1 - y1;
  int64_t xn;  // the x at which the line reaches the first y beyond the current row
  int64_t k;   // the x advance for 128 units of y
  if (m != 0) {
    xn = x1 + (t * 1000) / m;
    k = (sy * 128000) / m;
  } else {
    // Too shallow for the scaled slope: the line's own ratio gives the
    // crossings instead.
    xn = x1 + (t * dx) / dy;
    k = (sy * kBlockSize * dx) / dy;
  }
  int64_t xc = x1;  // the x at which the line entered the current row
  int64_t row = r1;
  for (;;) {
    if ((xn - x2) * sx > 0 || row == r2) xn = x2;
    blockmap_enter_run(grid, &block, std::abs(xn / kBlockSize - xc / kBlockSize) + 1, sx, line, line_count);
    if (row == r2) return;
    block += columns * sy - sx;  // xn's column in the next row
    xc = xn;
    xn += k;
    row += sy;
  }
}

// Whether the closed segment from (x1, y1) to (x2, y2) passes through the
// open square of block (column, row): some point of it lies strictly inside,
// not only on the square's edge or corner. Exact: the points of the segment
// are (x1, y1) + t * (dx, dy) for 0 <= t <= 1, each open strip of the
// square bounds t from below and above by a fraction, and the segment
// passes through exactly when the greatest lower bound stays below the
// least upper bound (the only closed bounds, 0 and 1, never meet).
bool blockmap_passes_through(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t column, int64_t row) {
  int64_t low_num = 0, low_den = 1;  // t above this (or at it, while it is the segment's own 0)
  int64_t high_num = 1, high_den = 1;
  const auto clip = [&](int64_t p, int64_t d, int64_t lo, int64_t hi) {
    if (d == 0) return lo < p && p < hi;
    // lo < p + t * d < hi, as a range of t with a positive denominator.
    const int64_t from = d > 0 ? lo - p : p - hi;
    const int64_t to = d > 0 ? hi - p : p - lo;
    const int64_t den = d > 0 ? d : -d;
    if (from * low_den > low_num * den) {
      low_num = from;
      low_den = den;
    }
    if (to * high_den < high_num * den) {
      high_num = to;
      high_den = den;
    }
    return true;
  };
  if (!clip(x1, x2 - x1, kBlockSize * column, kBlockSize * (column + 1))) return false;
  if (!clip(y1, y2 - y1, kBlockSize * row, kBlockSize * (row + 1))) return false;
  return low_num * high_den < high_num * low_den;
}

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Enters line `line`, running as `g`, into every block whose
// open square it passes through and that its walk left out. The walk's
// fixed-point crossings can drift a few units from the line's own, so a
// line may pass a little way into a block beside the one the walk took;
// the engine's collision and shot tests look only at the blocks that list
// a line. The line was walked last, so a block that lists it has it last,
// and appending it keeps every list in ascending order.
void blockmap_add_missed_blocks(Grid& grid, int32_t line, int32_t line_count, const GridLine& g) {
  const auto [x1, y1, x2, y2] = g;
  const int64_t cmin = std::min(x1, x2) / kBlockSize;
  const int64_t cmax = std::max(x1, x2) / kBlockSize;
  const int64_t ylow = std::min(y1, y2);
  const int64_t yhigh = std::max(y1, y2);
  const int64_t dx = x2 - x1;
  const int64_t dy = y2 - y1;
  const uint16_t entry = static_cast<uint16_t>(line + 1);
  for (int64_t row = ylow / kBlockSize; row <= yhigh / kBlockSize; ++row) {
    // The columns the line can reach within this row: those of its x over
    // the row's closed range of y, one column of margin on either side.
    int64_t first = cmin;
    int64_t last = cmax;
    if (dy != 0) {
      const int64_t ya = std::max(ylow, kBlockSize * row);
      const int64_t yb = std::min(yhigh, kBlockSize * (row + 1));
      const int64_t xa = floor_div(x1 * dy + (ya - y1) * dx, dy);
      const int64_t xb = floor_div(x1 * dy + (yb - y1) * dx, dy);
      first = std::max(cmin, std::min(xa, xb) / kBlockSize - 1);
      last = std::min(cmax, std::max(xa, xb) / kBlockSize + 1);
    }
    for (int64_t column = first; column <= last; ++column) {
      BlockList& slot = grid.slots[static_cast<size_t>(column + grid.columns * row)];
      if (slot.count > 0 && slot.entries[static_cast<size_t>(slot.count - 1)] == entry) continue;
      if (!blockmap_passes_through(x1, y1, x2, y2, column, row)) continue;
      blockmap_add_line(slot, line, line_count);
      ++grid.entered;
    }
  }
}


// The four header words.
void blockmap_write_header(std::vector<uint16_t>& lump, int64_t x0, int64_t y0, int64_t columns, int64_t rows) {
  lump[0] = static_cast<uint16_t>(x0);
  lump[1] = static_cast<uint16_t>(y0);
  lump[2] = static_cast<uint16_t>(columns);
  lump[3] = static_cast<uint16_t>(rows);
}

// Writes one block's list at lump[p]: 0, its line indices, 0xFFFF. Returns
// the position behind it.
size_t blockmap_write_list(std::vector<uint16_t>& lump, size_t p, const BlockList& list) {
  lump[p++] = 0;
  for (int32_t i = 0; i < list.count; ++i) lump[p++] = static_cast<uint16_t>(list.entries[static_cast<size_t>(i)] - 1);
  lump[p++] = kListEnd;
  return p;
}

// Every block's list of its own, one after the other in block order.
// REQUIRES: the last list starts at word 65535 or before.
std::vector<uint16_t> blockmap_lay_out(Grid& grid, int64_t x0, int64_t y0, int64_t columns, int64_t rows) {
  const int64_t cells = columns * rows;
  // E is known: the lump is taken once, at its exact size.
  std::vector<uint16_t> lump(static_cast<size_t>(4 + 3 * cells + grid.entered), 0);
  blockmap_write_header(lump, x0, y0, columns, rows);
  size_t p = static_cast<size_t>(4 + cells);
  for (size_t block = 0; block < grid.slots.size(); ++block) {
    BlockList& list = grid.slots[block];
    lump[4 + block] = static_cast<uint16_t>(p);
    p = blockmap_write_list(lump, p, list);
    std::vector<uint16_t>().swap(list.entries);
  }
  return lump;
}

// The lines of a block's list, as a key.
std::span<const uint16_t> blockmap_lines_of(const BlockList& list) {
  return std::span<const uint16_t>(list.entries.data(), static_cast<size_t>(list.count));
}

uint64_t blockmap_hash(std::span<const uint16_t> lines) {
  uint64_t h = 0xCBF29CE484222325u ^ lines.size();
  for (const uint16_t entry : lines) h = (h ^ entry) * 0x100000001B3u;
  return h;
}

// Identical lists written once: each distinct list in block order of first
// use, every block that has it pointing there. Returns no words when even
// so a list would start beyond word 65535.
std::vector<uint16_t> blockmap_lay_out_shared(Grid& grid, int64_t x0, int64_t y0, int64_t columns, int64_t rows) {
  const size_t cells = grid.slots.size();
  std::vector<int64_t> offset(cells);
  std::vector<bool> first_use(cells, false);
  std::unordered_map<uint64_t, std::vector<size_t>> written;  // by hash: the first blocks of the lists written
  int64_t p = 4 + static_cast<int64_t>(cells);
  for (size_t block = 0; block < cells; ++block) {
    const std::span<const uint16_t> lines = blockmap_lines_of(grid.slots[block]);
    std::vector<size_t>& same_hash = written[blockmap_hash(lines)];
    const auto same = std::find_if(same_hash.begin(), same_hash.end(), [&](size_t earlier) {
      const std::span<const uint16_t> other = blockmap_lines_of(grid.slots[earlier]);
      return std::equal(lines.begin(), lines.end(), other.begin(), other.end());
    });
    if (same != same_hash.end()) {
      offset[block] = offset[*same];
      continue;
    }
    if (p > kLastOffset) return {};
    offset[block] = p;
    first_use[block] = true;
    same_hash.push_back(block);
    p += 2 + static_cast<int64_t>(lines.size());
  }
  std::vector<uint16_t> lump(static_cast<size_t>(p), 0);
  blockmap_write_header(lump, x0, y0, columns, rows);
  for (size_t block = 0; block < cells; ++block) {
    lump[4 + block] = static_cast<uint16_t>(offset[block]);
    if (first_use[block]) blockmap_write_list(lump, static_cast<size_t>(offset[block]), grid.slots[block]);
  }
  return lump;
}

}  // namespace

std::vector<uint16_t> blockmap_make(std::span<const BuildLine> lines, std::span<const BuildVertex> vertices,
                                    BlockmapProblem* problem) {
  BlockmapProblem unused = BlockmapProblem::kNone;
  BlockmapProblem& why = problem != nullptr ? *problem : unused;
  why = BlockmapProblem::kNone;
  const auto refuse = [&why](BlockmapProblem reason) {
    why = reason;
    return std::vector<uint16_t>();
  };
  if (lines.empty()) return refuse(BlockmapProblem::kNoLines);
  const int32_t count = static_cast<int32_t>(lines.size());

  int64_t xmin = 32767;
  int64_t ymin = 32767;
  int64_t xmax = -32768;
  int64_t ymax = -32768;
  for (const BuildLine& line : lines) {
    for (const int32_t index : {line.v1, line.v2}) {
      const BuildVertex& v = vertices[static_cast<size_t>(index)];
      xmin = std::min<int64_t>(xmin, v.x);
      ymin = std::min<int64_t>(ymin, v.y);
      xmax = std::max<int64_t>(xmax, v.x);
      ymax = std::max<int64_t>(ymax, v.y);
    }
  }
  const int64_t x0 = xmin - kMargin;
  const int64_t y0 = ymin - kMargin;
  if (x0 < -32768 || y0 < -32768) return refuse(BlockmapProblem::kOriginOutOfRange);
  const int64_t columns = (xmax - x0) / kBlockSize + 1;
  const int64_t rows = (ymax - y0) / kBlockSize + 1;
  const int64_t cells = columns * rows;

  // The first list starts right behind the offsets, at word 4 + cells, even
  // when every block shares it.
  if (4 + cells > kLastOffset) return refuse(BlockmapProblem::kOffsetsOverflow);
  Grid grid;
  grid.columns = columns;
  grid.slots.resize(static_cast<size_t>(cells));
  for (int32_t i = 0; i < count; ++i) {
    const BuildLine& line = lines[static_cast<size_t>(i)];
    const BuildVertex& start = vertices[static_cast<size_t>(line.v1)];
    const BuildVertex& end = vertices[static_cast<size_t>(line.v2)];
    const GridLine g{start.x - x0, start.y - y0, end.x - x0, end.y - y0};
    blockmap_walk_line(grid, i, count, g);
    blockmap_add_missed_blocks(grid, i, count, g);
  }

  // With a list of its own for every block, the last block's list starts
  // at 4 + cells + (2 words per earlier block) + (the entries of all
  // earlier blocks). When that is beyond what an offset word can hold, the
  // blocks that list the same lines share one list.
  const int64_t last_list_start = 2 + 3 * cells + grid.entered - grid.slots.back().count;
  if (last_list_start <= kLastOffset) return blockmap_lay_out(grid, x0, y0, columns, rows);
  std::vector<uint16_t> lump = blockmap_lay_out_shared(grid, x0, y0, columns, rows);
  if (lump.empty()) return refuse(BlockmapProblem::kOffsetsOverflow);
  return lump;
}

NamedLump blockmap_lump(std::span<const uint16_t> words) {
  LumpWriter out(words.size() * sizeof(uint16_t));
  for (const uint16_t word : words) out.u16(word);
  return NamedLump{"BLOCKMAP", out.take()};
}
