// The BLOCKMAP: its header and lists as an engine reads them, and which
// blocks list which lines, judged by exact geometry.
#include <algorithm>
#include <cmath>
#include <map>

#include "validate_check.h"

namespace {

using validate_kind::kBlockFar;
using validate_kind::kBlockMissing;

constexpr const char* kEmpty = "empty BLOCKMAP";
constexpr const char* kHeader = "BLOCKMAP header";
constexpr const char* kBounds = "BLOCKMAP grid misses a vertex";
constexpr const char* kOffset = "BLOCKMAP offset";
constexpr const char* kList = "BLOCKMAP list";
constexpr const char* kRuleGrid = "builder rule: BLOCKMAP grid";
constexpr const char* kRuleLayout = "builder rule: BLOCKMAP list layout";
constexpr const char* kRuleOrder = "builder rule: BLOCKMAP list order";

constexpr int64_t kBlock = 128;
// A block may list a line that passes this close to it without passing
// through it: a walk of the grid that rounds its crossings goes a few
// units astray, which costs the engine a test and no wall.
constexpr int64_t kNear = 8;
// The steps of the work bound that one exact test of a line against a
// block costs.
constexpr int64_t kBlockTestWork = 4;

// The grid as the header describes it.
struct Grid {
  int64_t x0 = 0, y0 = 0, columns = 0, rows = 0;
  int64_t blocks() const { return columns * rows; }
};

// Floor division by the block size, for coordinates relative to the origin.
int64_t block_of(int64_t v) { return v >= 0 ? v / kBlock : -((-v + kBlock - 1) / kBlock); }

// How far the segment reaches into block (c, r): the largest distance from
// the block's edges of a point of the segment inside it. A measure for the
// report only.
double block_depth(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t c, int64_t r) {
  auto inside = [&](double t) {
    const double x = static_cast<double>(x1) + t * static_cast<double>(dx);
    const double y = static_cast<double>(y1) + t * static_cast<double>(dy);
    return std::min({x - 128.0 * static_cast<double>(c), 128.0 * static_cast<double>(c + 1) - x,
                     y - 128.0 * static_cast<double>(r), 128.0 * static_cast<double>(r + 1) - y});
  };
  // The distance is concave along the segment: a ternary search finds its
  // largest value.
  double lo = 0;
  double hi = 1;
  for (int i = 0; i < 100; ++i) {
    const double a = lo + (hi - lo) / 3;
    const double b = hi - (hi - lo) / 3;
    if (inside(a) < inside(b)) {
      lo = a;
    } else {
      hi = b;
    }
  }
  return std::max(0.0, inside((lo + hi) / 2));
}

// The x extent, relative to the origin, of the part of the segment within
// the closed band of row r, widened by a block on each side: the columns
// worth an exact test.
bool row_columns(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t r, int64_t* c_lo, int64_t* c_hi) {
  const double ylo = static_cast<double>(kBlock * r);
  const double yhi = ylo + kBlock;
  double t0 = 0;
  double t1 = 1;
  if (dy == 0) {
    if (static_cast<double>(y1) < ylo || static_cast<double>(y1) > yhi) return false;
  } else {
    double a = (ylo - static_cast<double>(y1)) / static_cast<double>(dy);
    double b = (yhi - static_cast<double>(y1)) / static_cast<double>(dy);
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1 + 1e-9) return false;
  }
  const double xa = static_cast<double>(x1) + t0 * static_cast<double>(dx);
  const double xb = static_cast<double>(x1) + t1 * static_cast<double>(dx);
  *c_lo = static_cast<int64_t>(std::floor(std::min(xa, xb) / kBlock)) - 1;
  *c_hi = static_cast<int64_t>(std::floor(std::max(xa, xb) / kBlock)) + 1;
  return true;
}

class BlockmapCheck {
 public:
  explicit BlockmapCheck(ValidateLevel& v) : v_(v), bm_(v.level.blockmap) {}

  void run() {
    if (bm_.empty()) {
      if (!v_.options.accept_empty_blockmap) v_.faults.add(kEmpty, "the lump has no words");
      return;
    }
    if (!read_header()) return;
    check_bounds();
    read_lists();
    size_t left_out = 0;
    for (size_t l = 0; l < v_.level.linedefs.size(); ++l) {
      if (!v_.linedef_ok[l]) continue;
      if (walk_work_ > kValidateMostWork) {
        ++left_out;
        continue;
      }
      require_line(l);
    }
    if (left_out > 0) {
      v_.not_judged(validate_fmt("the blocks %zu lines pass through, beyond the %lld steps a level is given", left_out,
                                 static_cast<long long>(kValidateMostWork)));
    }
    check_listed();
  }

 private:
  bool read_header() {
    if (bm_.size() < 4) {
      v_.faults.add(kHeader, [&] { return validate_fmt("%zu words", bm_.size()); });
      return false;
    }
    grid_ = Grid{static_cast<int16_t>(bm_[0]), static_cast<int16_t>(bm_[1]), bm_[2], bm_[3]};
    if (grid_.blocks() == 0 || 4 + grid_.blocks() > static_cast<int64_t>(bm_.size())) {
      v_.faults.add(kHeader, [&] {
        return validate_fmt("%lld x %lld blocks in %zu words", static_cast<long long>(grid_.columns),
                            static_cast<long long>(grid_.rows), bm_.size());
      });
      return false;
    }
    return true;
  }

  // The grid holds every vertex of every line; with the builder's rules
  // its origin is 8 units below the lowest ones and it has no block more
  // than it needs.
  void check_bounds() {
    const LevelLumps& level = v_.level;
    int64_t xmin = 32767, ymin = 32767, xmax = -32768, ymax = -32768;
    for (size_t l = 0; l < level.linedefs.size(); ++l) {
      if (!v_.linedef_ok[l]) continue;
      for (const int32_t vertex : {level.linedefs[l].v1, level.linedefs[l].v2}) {
        const GeoPoint p = v_.point(vertex);
        xmin = std::min(xmin, p.x);
        ymin = std::min(ymin, p.y);
        xmax = std::max(xmax, p.x);
        ymax = std::max(ymax, p.y);
        if (p.x < grid_.x0 || p.x >= grid_.x0 + kBlock * grid_.columns || p.y < grid_.y0 ||
            p.y >= grid_.y0 + kBlock * grid_.rows) {
          v_.faults.add(kBounds, [&] {
            return validate_fmt(
                "vertex %d (%lld, %lld) of linedef %zu outside x %lld..%lld y %lld..%lld", vertex,
                static_cast<long long>(p.x), static_cast<long long>(p.y), l, static_cast<long long>(grid_.x0),
                static_cast<long long>(grid_.x0 + kBlock * grid_.columns - 1), static_cast<long long>(grid_.y0),
                static_cast<long long>(grid_.y0 + kBlock * grid_.rows - 1));
          });
        }
      }
    }
    if (!v_.options.builder_rules || xmin > xmax) return;
    const Grid want{xmin - 8, ymin - 8, (xmax - (xmin - 8)) / kBlock + 1, (ymax - (ymin - 8)) / kBlock + 1};
    if (want.x0 != grid_.x0 || want.y0 != grid_.y0 || want.columns != grid_.columns || want.rows != grid_.rows) {
      v_.faults.add(kRuleGrid, [&] {
        return validate_fmt(
            "origin (%lld, %lld), %lld x %lld blocks; the lines ask for (%lld, "
            "%lld), %lld x %lld",
            static_cast<long long>(grid_.x0), static_cast<long long>(grid_.y0), static_cast<long long>(grid_.columns),
            static_cast<long long>(grid_.rows), static_cast<long long>(want.x0), static_cast<long long>(want.y0),
            static_cast<long long>(want.columns), static_cast<long long>(want.rows));
      });
    }
  }

  // Reads each block's list as an engine does: from its offset up to the
  // word 0xFFFF. The list's leading 0 is passed over. With the builder's
  // rules every list has that 0, holds its lines in ascending order, and
  // follows the list of the block before it. Blocks that share an offset
  // share one reading of the list, whose faults are told once.
  void read_lists() {
    const int64_t blocks = grid_.blocks();
    const size_t lines = v_.level.linedefs.size();
    const bool rules = v_.options.builder_rules;
    list_of_.assign(static_cast<size_t>(blocks), -1);
    std::map<size_t, int32_t> by_offset;
    int64_t work = 0;
    size_t left_out = 0;
    size_t expected_offset = static_cast<size_t>(4 + blocks);
    for (int64_t b = 0; b < blocks; ++b) {
      const size_t offset = bm_[static_cast<size_t>(4 + b)];
      const long long bl = static_cast<long long>(b);
      if (offset < static_cast<size_t>(4 + blocks) || offset >= bm_.size()) {
        v_.faults.add(kOffset,
                      [&] { return validate_fmt("block %lld: list at word %zu of %zu", bl, offset, bm_.size()); });
        continue;
      }
      if (rules && offset != expected_offset) {
        v_.faults.add(kRuleLayout, [&] {
          return validate_fmt("block %lld: list at word %zu, the last one ended at word %zu", bl, offset,
                              expected_offset);
        });
      }
      auto [it, fresh] = by_offset.emplace(offset, static_cast<int32_t>(lists_.size()));
      if (fresh) {
        if (work > kValidateMostWork) {
          it->second = -1;
          ++left_out;
          continue;
        }
        lists_.push_back(read_list(bl, offset, lines, rules));
        work += static_cast<int64_t>(lists_.back().end - offset);
      }
      if (it->second < 0) continue;
      list_of_[static_cast<size_t>(b)] = it->second;
      expected_offset = lists_[static_cast<size_t>(it->second)].end + 1;
    }
    if (rules && expected_offset != bm_.size()) {
      v_.faults.add(kRuleLayout,
                    [&] { return validate_fmt("the lists end at word %zu of %zu", expected_offset, bm_.size()); });
    }
    if (left_out > 0) {
      v_.not_judged(validate_fmt("the BLOCKMAP lists at %zu more offsets, beyond the %lld words a level is given",
                                 left_out, static_cast<long long>(kValidateMostWork)));
    }
  }

  struct List {
    std::vector<uint16_t> lines;  // ascending, once each
    size_t end = 0;               // the word that ends it (or the lump's size)
  };

  List read_list(long long bl, size_t offset, size_t lines, bool rules) {
    List list;
    size_t p = offset;
    if (bm_[p] == 0) {
      ++p;
    } else if (rules) {
      v_.faults.add(kRuleLayout,
                    [&] { return validate_fmt("block %lld: list at word %zu begins with %u", bl, offset, bm_[p]); });
    }
    bool ended = false;
    bool ordered = true;
    for (; p < bm_.size(); ++p) {
      const uint16_t line = bm_[p];
      if (line == 0xFFFF) {
        ended = true;
        break;
      }
      if (line >= lines) {
        v_.faults.add(kList, [&] { return validate_fmt("block %lld: line %u of %zu", bl, line, lines); });
        continue;
      }
      if (rules && ordered && !list.lines.empty() && line <= list.lines.back()) {
        v_.faults.add(kRuleOrder,
                      [&] { return validate_fmt("block %lld: line %u after line %u", bl, line, list.lines.back()); });
        ordered = false;
      }
      list.lines.push_back(line);
    }
    if (!ended)
      v_.faults.add(kList, [&] { return validate_fmt("block %lld: list at word %zu has no end", bl, offset); });
    list.end = p;
    std::sort(list.lines.begin(), list.lines.end());
    list.lines.erase(std::unique(list.lines.begin(), list.lines.end()), list.lines.end());
    return list;
  }

  static const std::vector<uint16_t>& none() {
    static const std::vector<uint16_t> empty;
    return empty;
  }

  const std::vector<uint16_t>& listed(int64_t block) const {
    const int32_t list = list_of_[static_cast<size_t>(block)];
    return list < 0 ? none() : lists_[static_cast<size_t>(list)].lines;
  }

  bool is_listed(size_t line, int64_t block) const {
    const std::vector<uint16_t>& lines = listed(block);
    return std::binary_search(lines.begin(), lines.end(), static_cast<uint16_t>(line));
  }

  // The line, relative to the grid's origin.
  void relative(size_t l, int64_t* x1, int64_t* y1, int64_t* dx, int64_t* dy) const {
    const CheckLine& line = v_.level.linedefs[l];
    const GeoPoint a = v_.point(line.v1);
    const GeoPoint b = v_.point(line.v2);
    *x1 = a.x - grid_.x0;
    *y1 = a.y - grid_.y0;
    *dx = b.x - a.x;
    *dy = b.y - a.y;
  }

  // Every block whose open square the line passes through lists it. A line
  // that passes through none lies along block edges (or is a point on
  // one): each stretch of it between grid lines belongs to one of the
  // blocks beside it.
  void require_line(size_t l) {
    int64_t x1, y1, dx, dy;
    relative(l, &x1, &y1, &dx, &dy);
    const int64_t r_lo = std::max<int64_t>(0, block_of(std::min(y1, y1 + dy)) - 1);
    const int64_t r_hi = std::min<int64_t>(grid_.rows - 1, block_of(std::max(y1, y1 + dy)));
    bool crossed = false;
    for (int64_t r = r_lo; r <= r_hi; ++r) {
      ++walk_work_;
      int64_t c_lo = 0, c_hi = 0;
      if (!row_columns(x1, y1, dx, dy, r, &c_lo, &c_hi)) continue;
      for (int64_t c = std::max<int64_t>(0, c_lo); c <= std::min(grid_.columns - 1, c_hi); ++c) {
        walk_work_ += kBlockTestWork;
        if (!geo_crosses_open_square(x1, y1, dx, dy, kBlock * c, kBlock * r, kBlock)) continue;
        crossed = true;
        if (is_listed(l, c + grid_.columns * r)) continue;
        v_.faults.add(kBlockMissing, [&] {
          return validate_fmt(
              "linedef %zu: not in block (%lld, %lld), which it passes %.1f units "
              "inside",
              l, static_cast<long long>(c), static_cast<long long>(r), block_depth(x1, y1, dx, dy, c, r));
        });
      }
    }
    if (!crossed) require_edge_line(l, x1, y1, dx, dy);
  }

  void require_edge_line(size_t l, int64_t x1, int64_t y1, int64_t dx, int64_t dy) {
    const bool on_column_edge = dx == 0 && x1 % kBlock == 0;
    const bool on_row_edge = dy == 0 && y1 % kBlock == 0;
    auto beside = [&](int64_t c, int64_t r, bool both_columns, bool both_rows) {
      std::vector<int64_t> choice;
      for (int64_t cc = both_columns ? c - 1 : c; cc <= c; ++cc) {
        for (int64_t rr = both_rows ? r - 1 : r; rr <= r; ++rr) {
          if (cc >= 0 && cc < grid_.columns && rr >= 0 && rr < grid_.rows) choice.push_back(cc + grid_.columns * rr);
        }
      }
      if (choice.empty()) return;
      for (const int64_t block : choice) {
        if (is_listed(l, block)) return;
      }
      std::string where;
      for (const int64_t block : choice) {
        where += validate_fmt("%s(%lld, %lld)", where.empty() ? "" : " or ",
                              static_cast<long long>(block % grid_.columns),
                              static_cast<long long>(block / grid_.columns));
      }
      v_.faults.add(kBlockMissing, [&] { return validate_fmt("linedef %zu: not in block %s", l, where.c_str()); });
    };
    if (dx == 0 && dy == 0) {
      beside(block_of(x1), block_of(y1), x1 % kBlock == 0, y1 % kBlock == 0);
    } else if (on_row_edge) {
      const int64_t lo = std::min(x1, x1 + dx);
      const int64_t hi = std::max(x1, x1 + dx);
      for (int64_t c = block_of(lo); c * kBlock < hi; ++c) beside(c, block_of(y1), on_column_edge, true);
    } else if (on_column_edge) {
      const int64_t lo = std::min(y1, y1 + dy);
      const int64_t hi = std::max(y1, y1 + dy);
      for (int64_t r = block_of(lo); r * kBlock < hi; ++r) beside(block_of(x1), r, true, on_row_edge);
    }
  }

  // No block lists a line that stays more than kNear units from it.
  void check_listed() {
    int64_t work = 0;
    for (int64_t b = 0; b < grid_.blocks(); ++b) {
      const int64_t c = b % grid_.columns;
      const int64_t r = b / grid_.columns;
      work += kBlockTestWork * static_cast<int64_t>(listed(b).size());
      if (work > kValidateMostWork) {
        v_.not_judged(
            validate_fmt("the lines listed in BLOCKMAP blocks %lld to %lld, beyond the %lld steps a level is given",
                         static_cast<long long>(b), static_cast<long long>(grid_.blocks() - 1),
                         static_cast<long long>(kValidateMostWork)));
        return;
      }
      for (const uint16_t l : listed(b)) {
        if (!v_.linedef_ok[l]) continue;
        int64_t x1, y1, dx, dy;
        relative(l, &x1, &y1, &dx, &dy);
        const int64_t xlo = kBlock * c;
        const int64_t ylo = kBlock * r;
        const int64_t xhi = xlo + kBlock;
        const int64_t yhi = ylo + kBlock;
        if (geo_meets_closed_box(x1, y1, dx, dy, xlo - kNear, ylo - kNear, xhi + kNear, yhi + kNear)) continue;
        v_.faults.add(kBlockFar, [&] {
          return validate_fmt("linedef %u: in block (%lld, %lld), %.1f units from it", l, static_cast<long long>(c),
                              static_cast<long long>(r), geo_box_distance(x1, y1, dx, dy, xlo, ylo, xhi, yhi));
        });
      }
    }
  }

  ValidateLevel& v_;
  const std::vector<uint16_t>& bm_;
  Grid grid_;
  std::vector<List> lists_;       // each list read, once per offset
  int64_t walk_work_ = 0;         // blocks tested against the lines so far
  std::vector<int32_t> list_of_;  // per block: its list in lists_, -1 when it has none
};

}  // namespace

void validate_blockmap(ValidateLevel& v) {
  if (v.level.has_blockmap) BlockmapCheck(v).run();
}
