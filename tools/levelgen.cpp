#include "levelgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "file/file_image.h"
#include "formats/doom.h"
#include "formats/hexen.h"
#include "formats/patch.h"
#include "wad/workspace.h"

uint64_t LevelRandom::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t LevelRandom::below(uint64_t n) { return next() % n; }

int32_t LevelRandom::range(int32_t lo, int32_t hi) {
  return lo + static_cast<int32_t>(below(static_cast<uint64_t>(int64_t{hi} - lo + 1)));
}

namespace {

// The coordinates of a generated level stay within this range, which keeps
// the BLOCKMAP origin (8 below the lowest vertex) above -32768.
constexpr int32_t kLimit = 32000;
// The largest extent of a level, so that its BLOCKMAP (three words per
// block) stays addressable by 16-bit offsets.
constexpr int32_t kMaxSpan = 14000;
// A level of L lines of which T are two-sided has L + T sides, its segs
// before any split, which must stay below 32768; a grid of rooms has
// nearly all its walls two-sided. Up to this many lines a level is the
// grid alone. A larger level has a smaller grid, half a line smaller for
// each line more, and takes the rest of its lines from studs (one-sided
// pillars set in rows inside the rooms): at kLevelgenMostLines the grid
// has a quarter of the lines and the sides stay near 29,000.
constexpr int32_t kPlainLines = 12000;
// Up to this many lines the grid shrinks as a level grows; a larger level
// keeps the grid of a level of this size and takes every further line
// from studs, so that its sides (one per one-sided stud wall) stay below
// the 65,536 that a linedef's side numbers can name. Such a level is past
// the vanilla limits: more than 32,767 sides, and more than 32,767 vertices
// from about 33,000 lines on.
constexpr int32_t kShrinkingLines = 24000;
// The smallest spacing of studs: a stud, 8 units wide or more, stays at
// least 7 units inside its spot.
constexpr int32_t kStudPitch = 24;
// A Hexen-format thing's flags: seen in every skill, by every class, in
// every game mode.
constexpr uint16_t kHexenThingFlags = 0x7E7;

enum Edge { kBottom = 0, kRight = 1, kTop = 2, kLeft = 3 };

void set_name(char field[8], const char* name) {
  std::memset(field, 0, 8);
  std::memcpy(field, name, std::min<size_t>(8, std::strlen(name)));
}

class Builder {
 public:
  // With `hexen`, the level gets polyobjects, drawn from a generator of
  // their own, so that the Doom-format level of a seed stays what it was
  // and the Hexen-format one is that level with them.
  Builder(uint64_t seed, int32_t lines, bool hexen)
      : rng_(seed), poly_rng_(seed ^ 0x9017B0B5ull), target_(lines), hexen_(hexen) {}

  Level make() {
    plan();
    place_points();
    make_rooms();
    make_edges();
    if (studded_) {
      make_studs();
    } else {
      make_pillars();
    }
    make_zero_lines();
    make_things();
    if (hexen_) make_polyobjects();
    shuffle();
    make_reject();
    return std::move(level_);
  }

 private:
  struct Cell {
    bool active = false;
    int32_t diagonal = 0;   // 0 none, 1 from corner (i, j) to (i+1, j+1), 2 from (i+1, j) to (i, j+1)
    int32_t sector_a = -1;  // the room, or the triangle right of the diagonal
    int32_t sector_b = -1;  // the triangle left of the diagonal
  };

  // The part of an undivided room that studs may take.
  struct StudRoom {
    int32_t x, y, w, h;  // its inner rectangle
    int32_t sector;
    MapVertex thing;  // where make_things puts the room's thing
  };

  void plan() {
    simple_ = target_ <= 4;
    studded_ = target_ > kPlainLines;
    const int32_t grid_target =
        studded_ ? kPlainLines - (std::min(target_, kShrinkingLines) - kPlainLines) / 2 : target_;
    skewed_ = !simple_ && rng_.chance(1, 2);
    diagonal_rate_ = simple_ ? 0 : rng_.range(0, 30);
    piece_rate_ = simple_ ? 0 : rng_.range(0, 60);
    pillar_rate_ = simple_ ? 0 : rng_.range(0, 25);
    duplicate_rate_ = simple_ ? 0 : rng_.range(0, 8);
    if (!simple_) {
      // Lines of a grid of c by r rooms: the walls 2cr + c + r, each cut
      // into pieces now and then, plus the diagonals and pillars.
      const double pieces = 1.0 + 2.0 * piece_rate_ / 100.0;
      const double per_room = (diagonal_rate_ + (studded_ ? 0.0 : 4.0 * pillar_rate_)) / 100.0;
      const double aspect = 0.5 + static_cast<double>(rng_.below(1000)) / 666.0;
      for (rows_ = 1;; ++rows_) {
        columns_ = std::max(1, static_cast<int32_t>(std::lround(rows_ * aspect)));
        const double walls = 2.0 * columns_ * rows_ + columns_ + rows_;
        if (pieces * walls + per_room * columns_ * rows_ >= grid_target) break;
      }
    }
    hole_rate_ = simple_ || columns_ * rows_ < 3 ? 0 : rng_.range(0, 15);
    const int32_t most = std::max<int32_t>(16, std::min<int32_t>(1024, kMaxSpan / std::max(columns_, rows_)));
    const int32_t least = std::max<int32_t>(8, most / 6);
    widths_.resize(static_cast<size_t>(columns_));
    heights_.resize(static_cast<size_t>(rows_));
    for (int32_t& w : widths_) w = rng_.range(least, most);
    for (int32_t& h : heights_) h = rng_.range(least, most);
  }

  // Places the grid: anywhere in the range, or pressed against one of its
  // ends, with the inner grid points moved to skew the rooms.
  void place_points() {
    int32_t span_x = 0;
    int32_t span_y = 0;
    for (int32_t w : widths_) span_x += w;
    for (int32_t h : heights_) span_y += h;
    auto origin = [&](int32_t span) {
      switch (rng_.below(5)) {
        case 0:
          return -kLimit + rng_.range(0, 16);
        case 1:
          return kLimit - span - rng_.range(0, 16);
        default:
          return rng_.range(-kLimit, kLimit - span);
      }
    };
    const int32_t ox = origin(span_x);
    const int32_t oy = origin(span_y);
    std::vector<int32_t> gx(static_cast<size_t>(columns_) + 1, ox);
    std::vector<int32_t> gy(static_cast<size_t>(rows_) + 1, oy);
    for (size_t i = 0; i < widths_.size(); ++i) gx[i + 1] = gx[i] + widths_[i];
    for (size_t j = 0; j < heights_.size(); ++j) gy[j + 1] = gy[j] + heights_[j];
    point_.assign(static_cast<size_t>((columns_ + 1) * (rows_ + 1)), {});
    twin_.assign(point_.size(), -1);
    for (int32_t j = 0; j <= rows_; ++j) {
      for (int32_t i = 0; i <= columns_; ++i) {
        int32_t x = gx[static_cast<size_t>(i)];
        int32_t y = gy[static_cast<size_t>(j)];
        if (skewed_ && i > 0 && i < columns_ && j > 0 && j < rows_) {
          const int32_t w = std::min(widths_[static_cast<size_t>(i) - 1], widths_[static_cast<size_t>(i)]) / 5;
          const int32_t h = std::min(heights_[static_cast<size_t>(j) - 1], heights_[static_cast<size_t>(j)]) / 5;
          x += rng_.range(-w, w);
          y += rng_.range(-h, h);
        }
        const size_t p = point_index(i, j);
        point_[p] = add_vertex(x, y);
        if (rng_.chance(static_cast<uint32_t>(duplicate_rate_), 100)) twin_[p] = add_vertex(x, y);
      }
    }
  }

  size_t point_index(int32_t i, int32_t j) const { return static_cast<size_t>(j * (columns_ + 1) + i); }

  // The vertex of grid point (i, j); a point with a twin record hands out
  // either of the two.
  int32_t grid_vertex(int32_t i, int32_t j) {
    const size_t p = point_index(i, j);
    if (twin_[p] >= 0 && rng_.chance(1, 2)) return twin_[p];
    return point_[p];
  }

  int32_t add_vertex(int32_t x, int32_t y) {
    level_.vertices.push_back(MapVertex{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    return static_cast<int32_t>(level_.vertices.size() - 1);
  }

  int32_t add_sector() {
    MapSector s;
    const int32_t floor = 8 * rng_.range(-4, 8);
    s.floor_height = floor;
    s.ceiling_height = floor + 8 * rng_.range(12, 32);
    set_name(s.floor_texture, rng_.chance(1, 2) ? "FLOOR4_8" : "FLAT1");
    set_name(s.ceiling_texture, rng_.chance(1, 2) ? "CEIL3_5" : "F_SKY1");
    s.light = static_cast<uint16_t>(rng_.range(96, 255));
    s.special = rng_.chance(1, 10) ? 1 : 0;
    s.tag = 0;
    level_.sectors.push_back(s);
    return static_cast<int32_t>(level_.sectors.size() - 1);
  }

  Cell& cell(int32_t i, int32_t j) { return cells_[static_cast<size_t>(j * columns_ + i)]; }

  void make_rooms() {
    cells_.assign(static_cast<size_t>(columns_ * rows_), {});
    bool any = false;
    for (Cell& c : cells_) {
      c.active = !rng_.chance(static_cast<uint32_t>(hole_rate_), 100);
      any = any || c.active;
    }
    if (!any) cells_[rng_.below(cells_.size())].active = true;
    for (Cell& c : cells_) {
      if (!c.active) continue;
      c.sector_a = add_sector();
      if (rng_.chance(static_cast<uint32_t>(diagonal_rate_), 100)) {
        c.diagonal = 1 + static_cast<int32_t>(rng_.below(2));
        c.sector_b = add_sector();
      }
    }
    for (int32_t j = 0; j < rows_; ++j) {
      for (int32_t i = 0; i < columns_; ++i) {
        const Cell& c = cell(i, j);
        if (c.diagonal == 1) {
          add_wall(grid_vertex(i, j), grid_vertex(i + 1, j + 1), c.sector_a, c.sector_b);
        } else if (c.diagonal == 2) {
          add_wall(grid_vertex(i + 1, j), grid_vertex(i, j + 1), c.sector_a, c.sector_b);
        }
      }
    }
  }

  // The sector of a cell along one of its edges (-1 outside every room).
  int32_t sector_at(int32_t i, int32_t j, Edge edge) {
    if (i < 0 || j < 0 || i >= columns_ || j >= rows_) return -1;
    const Cell& c = cell(i, j);
    if (!c.active) return -1;
    if (c.diagonal == 1) return edge == kBottom || edge == kRight ? c.sector_a : c.sector_b;
    if (c.diagonal == 2) return edge == kRight || edge == kTop ? c.sector_a : c.sector_b;
    return c.sector_a;
  }

  void make_edges() {
    for (int32_t j = 0; j <= rows_; ++j) {
      for (int32_t i = 0; i < columns_; ++i) {
        // Along +x the right side is below.
        add_wall(grid_vertex(i, j), grid_vertex(i + 1, j), sector_at(i, j - 1, kTop), sector_at(i, j, kBottom));
      }
    }
    for (int32_t j = 0; j < rows_; ++j) {
      for (int32_t i = 0; i <= columns_; ++i) {
        // Along +y the right side is toward +x.
        add_wall(grid_vertex(i, j), grid_vertex(i, j + 1), sector_at(i, j, kLeft), sector_at(i - 1, j, kRight));
      }
    }
  }

  // A wall from a to b with sector `right` on its right and `left` on its
  // left (-1: nothing), cut into collinear pieces now and then. A wall with
  // one room faces into it; a wall between two rooms runs either way.
  void add_wall(int32_t a, int32_t b, int32_t right, int32_t left) {
    if (right < 0 && left < 0) return;
    if (right < 0 || (left >= 0 && rng_.chance(1, 2))) {
      std::swap(a, b);
      std::swap(right, left);
    }
    const MapVertex pa = level_.vertices[static_cast<size_t>(a)];
    const MapVertex pb = level_.vertices[static_cast<size_t>(b)];
    const int32_t length = std::max(std::abs(pb.x - pa.x), std::abs(pb.y - pa.y));
    int32_t pieces = 1;
    if (length >= 32 && rng_.chance(static_cast<uint32_t>(piece_rate_), 100)) pieces = rng_.range(2, 4);
    int32_t from = a;
    int32_t done = 0;
    for (int32_t k = 1; k <= pieces; ++k) {
      int32_t to = b;
      if (k < pieces) {
        // Cut points strictly inside the wall, in order.
        const int32_t step = length / pieces;
        done = std::max(done + 4, std::min(length - 4 * (pieces - k), k * step + rng_.range(-step / 4, step / 4)));
        const double f = static_cast<double>(done) / length;
        to = add_vertex(static_cast<int32_t>(std::lround(pa.x + f * (pb.x - pa.x))),
                        static_cast<int32_t>(std::lround(pa.y + f * (pb.y - pa.y))));
      }
      add_line(from, to, right, left);
      from = to;
    }
  }

  void add_line(int32_t v1, int32_t v2, int32_t right, int32_t left) {
    MapLine l;
    l.v1 = v1;
    l.v2 = v2;
    l.flags = left >= 0 ? 4 : 1;
    l.special = 0;
    l.tag = 0;
    l.right_side = add_side(right, left < 0);
    l.left_side = left >= 0 ? add_side(left, false) : kNoSide;
    level_.lines.push_back(l);
  }

  int32_t add_side(int32_t sector, bool solid) {
    MapSide s;
    s.x_offset = rng_.range(0, 3) * 16;
    s.y_offset = 0;
    set_name(s.upper_texture, solid ? "-" : "STARTAN3");
    set_name(s.lower_texture, solid ? "-" : "STEP6");
    set_name(s.middle_texture, solid ? "STARTAN3" : "-");
    s.sector = sector;
    level_.sides.push_back(s);
    return static_cast<int32_t>(level_.sides.size() - 1);
  }

  // Square or diamond pillars in the middle of undivided rooms.
  void make_pillars() {
    for_each_open_room([&](int32_t i, int32_t j, int32_t x0, int32_t y0, int32_t w, int32_t h, const Cell& c) {
      if (std::min(w, h) >= 64 && rng_.chance(static_cast<uint32_t>(pillar_rate_), 100)) {
        const int32_t r = std::max(4, std::min(w, h) / 8 - rng_.range(0, 3));
        add_pillar(x0 + w / 2, y0 + h / 2, r, c.sector_a);
        pillared_.push_back(point_index(i, j));
      }
    });
  }

  // Polyobjects: in up to four undivided rooms without a pillar, a square
  // block that the level starts at the room's middle (its spawn spot),
  // drawn out of play in a room of its own beside the grid (its anchor
  // spot at the block's middle), its lines found from a start line or
  // listed one by one. Each takes its thing types from the Hexen numbering
  // or the ZDoom family's.
  void make_polyobjects() {
    if (simple_ || studded_) return;
    struct Spot {
      int32_t cx, cy, r;  // the block's middle at its spawn spot, and its half-width
    };
    std::vector<Spot> spots;
    for_each_open_room([&](int32_t i, int32_t j, int32_t x0, int32_t y0, int32_t w, int32_t h, const Cell&) {
      if (spots.size() >= 4 || std::min(w, h) < 96) return;
      if (std::find(pillared_.begin(), pillared_.end(), point_index(i, j)) != pillared_.end()) return;
      if (!poly_rng_.chance(1, 3)) return;
      spots.push_back(Spot{x0 + w / 2, y0 + h / 2, std::max(8, std::min(w, h) / 8 - poly_rng_.range(0, 3))});
    });
    if (spots.empty()) return;
    // The rooms out of play: in a row just below the grid, or above it
    // where the range ends below.
    const MapVertex low = level_.vertices[static_cast<size_t>(point_[point_index(0, 0)])];
    const MapVertex high = level_.vertices[static_cast<size_t>(point_[point_index(columns_, rows_)])];
    int32_t row_width = 0;
    int32_t room_size = 0;
    for (const Spot& s : spots) {
      row_width += 2 * s.r + 64 + 32;
      room_size = std::max(room_size, 2 * s.r + 64);
    }
    const int32_t bottom = low.y - 64 - room_size >= -kLimit ? low.y - 64 - room_size : high.y + 64;
    int32_t x = std::clamp(low.x, -kLimit, kLimit - row_width);
    int32_t number = 0;
    for (const Spot& s : spots) {
      ++number;
      const int32_t size = 2 * s.r + 64;
      const int32_t sector = add_sector();
      // The room out of play, its walls facing in (clockwise).
      const int32_t a = add_vertex(x, bottom);
      const int32_t b = add_vertex(x, bottom + size);
      const int32_t c = add_vertex(x + size, bottom + size);
      const int32_t d = add_vertex(x + size, bottom);
      add_line(a, b, sector, -1);
      add_line(b, c, sector, -1);
      add_line(c, d, sector, -1);
      add_line(d, a, sector, -1);
      // The block, facing out (counter-clockwise), drawn at the room's middle.
      const int32_t ax = x + size / 2;
      const int32_t ay = bottom + size / 2;
      const bool listed = poly_rng_.chance(1, 2);
      const int32_t corners[4] = {add_vertex(ax - s.r, ay - s.r), add_vertex(ax + s.r, ay - s.r),
                                  add_vertex(ax + s.r, ay + s.r), add_vertex(ax - s.r, ay + s.r)};
      const uint64_t first = poly_rng_.below(4);  // where the start line is, or where the listed order begins
      for (uint64_t k = 0; k < 4; ++k) {
        add_line(corners[k], corners[(k + 1) % 4], sector, -1);
        MapLine& line = level_.lines.back();
        const uint64_t order = (k + 4 - first) % 4;
        if (listed) {
          line.special = 5;  // Polyobj_ExplicitLine: number, order
          line.args[0] = static_cast<uint8_t>(number);
          line.args[1] = static_cast<uint8_t>(order + 1);
        } else if (order == 0) {
          line.special = 1;  // Polyobj_StartLine: number
          line.args[0] = static_cast<uint8_t>(number);
        }
      }
      const bool zdoom = poly_rng_.chance(1, 2);
      const uint16_t spawn_types[2][3] = {{3001, 3002, 3001}, {9301, 9302, 9303}};
      add_poly_thing(ax, ay, number, zdoom ? 9300 : 3000);
      add_poly_thing(s.cx, s.cy, number, spawn_types[zdoom ? 1 : 0][poly_rng_.below(3)]);
      x += size + 32;
    }
  }

  void add_poly_thing(int32_t x, int32_t y, int32_t number, uint16_t type) {
    MapThing t;
    t.x = x;
    t.y = y;
    t.angle = number;
    t.type = type;
    t.flags = kHexenThingFlags;
    level_.things.push_back(t);
  }

  // Calls visit(i, j, x0, y0, w, h, cell) for every room that is in the
  // level and not cut by a diagonal wall, column by column, with its lower
  // left corner and size before the walls are skewed.
  template <class Visit>
  void for_each_open_room(Visit visit) {
    int32_t x0 = level_.vertices[point_[point_index(0, 0)]].x;
    for (int32_t i = 0; i < columns_; ++i) {
      int32_t y0 = level_.vertices[point_[point_index(0, 0)]].y;
      for (int32_t j = 0; j < rows_; ++j) {
        const int32_t w = widths_[static_cast<size_t>(i)];
        const int32_t h = heights_[static_cast<size_t>(j)];
        const Cell& c = cell(i, j);
        if (c.active && c.diagonal == 0) visit(i, j, x0, y0, w, h, c);
        y0 += h;
      }
      x0 += widths_[static_cast<size_t>(i)];
    }
  }

  // Studs: square or diamond pillars in the middles of a grid of spots
  // laid over the inner three fifths of every undivided room, which its
  // skewed walls never reach (a wall moves a fifth of a room at most). The
  // spots are as close as needed to bring the level to about its target
  // of lines: the pitch is the smallest, from kStudPitch up, whose studs
  // give no more than the lines still wanted, and the first rooms take
  // the next smaller pitch as long as the studs stay within that number.
  // No stud is set where a room's thing may stand.
  void make_studs() {
    std::vector<StudRoom> rooms;
    for_each_open_room([&](int32_t i, int32_t j, int32_t x0, int32_t y0, int32_t w, int32_t h, const Cell& c) {
      rooms.push_back({x0 + w / 5 + 1, y0 + h / 5 + 1, w - 2 * (w / 5) - 2, h - 2 * (h / 5) - 2, c.sector_a,
                       thing_point(i, j)});
    });
    const int64_t wanted = (int64_t{target_} - static_cast<int64_t>(level_.lines.size())) / 4;
    if (wanted <= 0) return;
    auto count = [](const StudRoom& room, int32_t pitch) {
      int64_t n = 0;
      room_studs(room, pitch, [&](int32_t, int32_t, int32_t) { ++n; });
      return n;
    };
    auto total = [&](int32_t pitch) {
      int64_t n = 0;
      for (const StudRoom& room : rooms) n += count(room, pitch);
      return n;
    };
    int32_t pitch = kStudPitch;
    for (int32_t hi = kMaxSpan; pitch < hi;) {
      const int32_t mid = pitch + (hi - pitch) / 2;
      if (total(mid) <= wanted) {
        hi = mid;
      } else {
        pitch = mid + 1;
      }
    }
    size_t finer = 0;  // rooms studded at pitch - 1
    if (pitch > kStudPitch) {
      for (int64_t n = total(pitch); finer < rooms.size(); ++finer) {
        const int64_t more = count(rooms[finer], pitch - 1) - count(rooms[finer], pitch);
        if (n + more > wanted) break;
        n += more;
      }
    }
    for (size_t k = 0; k < rooms.size(); ++k) {
      room_studs(rooms[k], k < finer ? pitch - 1 : pitch, [&](int32_t cx, int32_t cy, int32_t size) {
        add_pillar(cx, cy, std::max(4, size / 8 - rng_.range(0, 3)), rooms[k].sector);
      });
    }
  }

  // Calls place(cx, cy, size) for each stud of the room at this pitch: the
  // middle of its spot and the spot's smaller side.
  template <class Place>
  static void room_studs(const StudRoom& room, int32_t pitch, Place&& place) {
    const int32_t across = room.w / pitch;
    const int32_t up = room.h / pitch;
    for (int32_t a = 0; a < across; ++a) {
      for (int32_t b = 0; b < up; ++b) {
        const int32_t left = room.x + a * room.w / across;
        const int32_t right = room.x + (a + 1) * room.w / across;
        const int32_t bottom = room.y + b * room.h / up;
        const int32_t top = room.y + (b + 1) * room.h / up;
        const int32_t cx = (left + right) / 2;
        const int32_t cy = (bottom + top) / 2;
        const int32_t size = std::min(right - left, top - bottom);
        const int32_t clear = size / 8 + 16;
        if (std::abs(room.thing.x - cx) <= clear && std::abs(room.thing.y - cy) <= clear) continue;
        place(cx, cy, size);
      }
    }
  }

  // A square or diamond pillar of half-width r around (cx, cy), its walls
  // facing out into the room (counter-clockwise, the room on the right).
  void add_pillar(int32_t cx, int32_t cy, int32_t r, int32_t sector) {
    std::vector<int32_t> corners;
    if (rng_.chance(1, 2)) {
      corners = {add_vertex(cx - r, cy - r), add_vertex(cx + r, cy - r), add_vertex(cx + r, cy + r),
                 add_vertex(cx - r, cy + r)};
    } else {
      corners = {add_vertex(cx, cy - r), add_vertex(cx + r, cy), add_vertex(cx, cy + r), add_vertex(cx - r, cy)};
    }
    for (size_t k = 0; k < corners.size(); ++k) add_line(corners[k], corners[(k + 1) % corners.size()], sector, -1);
  }

  // The point where make_things puts the thing of room (i, j): the middle
  // of the room's lower half, inside it whether or not it is skewed or
  // divided.
  MapVertex thing_point(int32_t i, int32_t j) const {
    const MapVertex a = level_.vertices[static_cast<size_t>(point_[point_index(i, j)])];
    const MapVertex b = level_.vertices[static_cast<size_t>(point_[point_index(i + 1, j + 1)])];
    return MapVertex{static_cast<int16_t>((a.x + b.x) / 2), static_cast<int16_t>(a.y + (b.y - a.y) / 3)};
  }

  // A few lines whose two ends are the same point: the same vertex, or two
  // records at one place, at a corner of a room.
  void make_zero_lines() {
    if (simple_ || !rng_.chance(1, 3)) return;
    const int32_t count = rng_.range(1, 2);
    for (int32_t n = 0; n < count; ++n) {
      const int32_t i = rng_.range(0, columns_ - 1);
      const int32_t j = rng_.range(0, rows_ - 1);
      const int32_t sector = sector_at(i, j, kBottom);
      if (sector < 0) continue;
      const int32_t v = point_[point_index(i, j)];
      const MapVertex p = level_.vertices[static_cast<size_t>(v)];
      const int32_t w = rng_.chance(1, 2) ? v : add_vertex(p.x, p.y);
      add_line(v, w, sector, -1);
    }
  }

  // The items a room's thing is drawn from, in the order of the draw: the
  // weapons, the clip and the shells, then the medikit standing in for 2009,
  // a number no engine knows (chocolate-doom stops on it), then the rocket
  // and the stimpack. Eleven entries for the draw's eleven values, so every
  // other byte of a level is what it was before the stand-in.
  static constexpr uint16_t kItemTypes[11] = {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2012, 2010, 2011};

  // The first room gets the player 1 start (type 1); of the others about one
  // in four gets an item.
  void make_things() {
    for (int32_t j = 0; j < rows_; ++j) {
      for (int32_t i = 0; i < columns_; ++i) {
        if (!cell(i, j).active) continue;
        if (!level_.things.empty() && !rng_.chance(1, 4)) continue;
        const MapVertex at = thing_point(i, j);
        MapThing t;
        t.x = at.x;
        t.y = at.y;
        t.angle = 45 * rng_.range(0, 7);
        t.type = level_.things.empty() ? 1 : kItemTypes[rng_.range(0, 10)];
        t.flags = 7;
        level_.things.push_back(t);
      }
    }
  }

  // Renumbers the vertices and reorders the lines, so that neither follows
  // the grid, and adds vertices that no line uses: some among the others,
  // which a build keeps, and some at the end, which it drops.
  void shuffle() {
    const size_t used = level_.vertices.size();
    const size_t inside = simple_ ? 0 : rng_.below(3);
    for (size_t k = 0; k < inside; ++k) add_vertex(rng_.range(-kLimit, kLimit), rng_.range(-kLimit, kLimit));
    std::vector<int32_t> order(level_.vertices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng_.below(i)]);
    std::vector<MapVertex> moved(order.size());
    for (size_t i = 0; i < order.size(); ++i) moved[static_cast<size_t>(order[i])] = level_.vertices[i];
    level_.vertices = std::move(moved);
    for (MapLine& l : level_.lines) {
      l.v1 = static_cast<int32_t>(order[static_cast<size_t>(l.v1)]);
      l.v2 = static_cast<int32_t>(order[static_cast<size_t>(l.v2)]);
    }
    for (size_t i = level_.lines.size(); i > 1; --i) std::swap(level_.lines[i - 1], level_.lines[rng_.below(i)]);
    const size_t after = rng_.below(3);
    for (size_t k = 0; k < after; ++k) add_vertex(rng_.range(-kLimit, kLimit), rng_.range(-kLimit, kLimit));
    (void)used;
  }

  void make_reject() {
    const size_t sectors = level_.sectors.size();
    std::vector<uint8_t> reject((sectors * sectors + 7) / 8);
    for (uint8_t& b : reject) b = static_cast<uint8_t>(rng_.next());
    level_.lumps.push_back(NamedLump{"REJECT", std::move(reject)});
  }

  LevelRandom rng_;
  LevelRandom poly_rng_;  // the polyobjects' draws
  int32_t target_;
  bool hexen_;
  std::vector<size_t> pillared_;  // grid points (lower left corners) of the rooms given a pillar
  Level level_;
  int32_t columns_ = 1;
  int32_t rows_ = 1;
  bool simple_ = false;
  bool skewed_ = false;
  bool studded_ = false;        // the level takes most of its lines from studs
  int32_t diagonal_rate_ = 0;   // percent of rooms split by a diagonal
  int32_t piece_rate_ = 0;      // percent of walls cut into pieces
  int32_t pillar_rate_ = 0;     // percent of rooms with a pillar
  int32_t hole_rate_ = 0;       // percent of grid cells left empty
  int32_t duplicate_rate_ = 0;  // percent of grid points with a twin vertex
  std::vector<int32_t> widths_;
  std::vector<int32_t> heights_;
  std::vector<int32_t> point_;  // vertex of each grid point
  std::vector<int32_t> twin_;   // its second record, or -1
  std::vector<Cell> cells_;
};

std::vector<uint8_t> random_bytes(LevelRandom& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng.next());
  return bytes;
}

// The two numbers of an E#M# name.
void name_numbers(const std::string& name, int32_t* episode, int32_t* mission) {
  *episode = 0;
  *mission = 0;
  std::sscanf(name.c_str(), "E%dM%d", episode, mission);
}

}  // namespace

Level levelgen_make(uint64_t seed, int32_t lines, LevelFormat format) {
  const bool hexen = format == LevelFormat::kHexen;
  Level level = Builder(seed, lines, hexen).make();
  level.name = "E1M1";
  if (hexen) {
    level.format = LevelFormat::kHexen;
    for (MapThing& t : level.things) t.flags = kHexenThingFlags;
  }
  return level;
}

std::vector<Level> levelgen_levels(uint64_t seed, int32_t count, int32_t lines, LevelFormat format) {
  std::vector<Level> levels;
  LevelRandom seeds(seed);
  for (int32_t k = 0; k < count; ++k) {
    Level level = levelgen_make(seeds.next(), lines, format);
    char name[32];
    std::snprintf(name, sizeof name, "E%dM%d", 1 + k / 9, 1 + k % 9);
    level.name = name;
    levels.push_back(std::move(level));
  }
  return levels;
}

std::string levelgen_name(const Level& level, bool map_names) {
  if (!map_names) return level.name;
  int32_t episode = 0;
  int32_t mission = 0;
  name_numbers(level.name, &episode, &mission);
  char name[32];
  std::snprintf(name, sizeof name, "MAP%02d", (episode - 1) * 9 + mission);
  return name;
}

WadFile levelgen_wad(const std::vector<Level>& levels, uint64_t seed, const LevelgenStyle& style) {
  LevelRandom rng(seed ^ 0x5EEDF11Eull);
  WadFile wad;
  auto filler = [&](const char* name) { wad.lumps.push_back(wadfile_lump(name, random_bytes(rng, rng.below(200)))); };
  if (rng.chance(1, 2)) filler("GENINFO");
  for (size_t k = 0; k < levels.size(); ++k) {
    Level level = levels[k];
    if (style.editor) {
      level.lumps.clear();
    } else {
      // The lumps a build makes, empty.
      for (const char* name : {"SEGS", "SSECTORS", "NODES", "BLOCKMAP"}) level.lumps.push_back(NamedLump{name, {}});
    }
    wad.lumps.push_back(wadfile_lump(levelgen_name(level, style.map_names), {}));
    const bool hexen = level.format == LevelFormat::kHexen;
    for (NamedLump& lump : hexen ? hexen_encode(level) : doom_encode(level)) {
      wad.lumps.push_back(wadfile_lump(lump.name, std::move(lump.bytes)));
    }
    if (hexen) {
      // Compiled scripts: none (the header, then no scripts and no strings).
      wad.lumps.push_back(wadfile_lump("BEHAVIOR", {'A', 'C', 'S', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    if (k + 1 < levels.size() && rng.chance(1, 4)) filler("DEMO1");
  }
  if (rng.chance(1, 2)) filler("ENDOOM");
  return wad;
}

std::string levelgen_patch(const Level& level) {
  int32_t episode = 0;
  int32_t mission = 0;
  name_numbers(level.name, &episode, &mission);
  LevelWorkspace winfo;
  patch_new_level(winfo, episode, mission, 1.0);
  FileImage output;
  patch_write(winfo, level, output);
  return std::string(output.bytes().begin(), output.bytes().end());
}
