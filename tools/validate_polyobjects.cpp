// Polyobjects of a Hexen-format level: each found by its number as the
// engine finds it (its lines from a start line, special 1, followed end to
// start, or its explicit lines, special 5; its anchor and spawn spots,
// things whose angle is the number), then its area at the spawn spot (the
// convex hull of its lines moved by spawn - anchor) tested against every
// partition line on the spawn spot's way from the root, walked as the
// engine walks it.
#include <algorithm>
#include <map>

#include "validate_check.h"

namespace {

using validate_kind::kNotePolyobject;
using validate_kind::kPolyobjectCut;

bool is_anchor(int32_t type) { return type == 3000 || type == 9300; }
bool is_spawn(int32_t type) { return type == 3001 || type == 3002 || (type >= 9301 && type <= 9303); }

struct Marked {
  std::vector<size_t> starts;                       // lines of special 1
  std::vector<size_t> explicits;                    // lines of special 5
  std::vector<size_t> anchors;                      // things
  std::vector<size_t> spawns;                       // things
};

// The corners of the convex hull of the points, in turn around it, none on
// an edge between two others; fewer than three when they lie on one line.
std::vector<GeoPoint> hull_of(std::vector<GeoPoint> points) {
  std::sort(points.begin(), points.end(),
            [](const GeoPoint& a, const GeoPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const GeoPoint& a, const GeoPoint& b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return {};
  // Gift wrapping from the lowest point: few corners, and no sort order to trust.
  std::vector<GeoPoint> hull;
  size_t at = 0;
  do {
    hull.push_back(points[at]);
    size_t next = (at + 1) % points.size();
    for (size_t i = 0; i < points.size(); ++i) {
      const int64_t side = geo_side(points[at], points[next], points[i]);
      // Further to the right, or as far on the same line but further away.
      const auto far = [&](const GeoPoint& p) {
        return (p.x - points[at].x) * (p.x - points[at].x) + (p.y - points[at].y) * (p.y - points[at].y);
      };
      if (side < 0 || (side == 0 && far(points[i]) > far(points[next]))) next = i;
    }
    at = next;
  } while (at != 0 && hull.size() <= points.size());
  if (hull.size() < 3) hull.clear();
  return hull;
}

}  // namespace

void validate_polyobjects(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  v.report->hexen = true;
  std::map<int32_t, Marked> marked;
  for (size_t i = 0; i < level.line_marks.size(); ++i) {
    const LineMark& m = level.line_marks[i];
    if (m.special == 1) marked[m.args[0]].starts.push_back(i);
    if (m.special == 5) marked[m.args[0]].explicits.push_back(i);
  }
  for (size_t t = 0; t < level.thing_marks.size() && t < level.things.size(); ++t) {
    const ThingMark& m = level.thing_marks[t];
    if (is_anchor(m.type)) marked[m.angle].anchors.push_back(t);
    if (is_spawn(m.type)) marked[m.angle].spawns.push_back(t);
  }
  if (marked.empty()) return;
  const bool tree = v.tree.walkable;
  if (!tree) v.not_judged("the polyobjects' areas: the tree cannot be walked");
  const size_t vertices = level.vertices.size();
  auto vertex_ok = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < vertices; };
  for (const auto& entry : marked) {
    const int number = entry.first;  // a copy: lambdas below capture it
    const auto& m = entry.second;
    std::vector<std::string> wrong;
    std::vector<size_t> lines;
    if (!m.starts.empty()) {
      if (m.starts.size() > 1) wrong.push_back(validate_fmt("%zu start lines", m.starts.size()));
      if (!m.explicits.empty()) wrong.push_back("both a start line and explicit lines");
      // The chain from the start line: each next line the first one whose
      // first vertex lies where the last one ended, until it is back.
      const CheckLine& first = level.linedefs[m.starts.front()];
      if (!vertex_ok(first.v1) || !vertex_ok(first.v2)) {
        wrong.push_back(validate_fmt("start line %zu names a missing vertex", m.starts.front()));
      } else {
        std::vector<uint8_t> taken(level.linedefs.size(), 0);
        taken[m.starts.front()] = 1;
        lines.push_back(m.starts.front());
        const GeoPoint origin = v.point(first.v1);
        GeoPoint end = v.point(first.v2);
        while (end.x != origin.x || end.y != origin.y) {
          size_t next = level.linedefs.size();
          for (size_t i = 0; i < level.linedefs.size() && next == level.linedefs.size(); ++i) {
            const CheckLine& l = level.linedefs[i];
            if (taken[i] || !vertex_ok(l.v1) || !vertex_ok(l.v2)) continue;
            const GeoPoint p = v.point(l.v1);
            if (p.x == end.x && p.y == end.y) next = i;
          }
          if (next == level.linedefs.size()) {
            wrong.push_back(validate_fmt("its lines from start line %zu do not close at (%lld, %lld)", m.starts.front(),
                                         static_cast<long long>(end.x), static_cast<long long>(end.y)));
            break;
          }
          taken[next] = 1;
          lines.push_back(next);
          end = v.point(level.linedefs[next].v2);
        }
      }
    } else if (!m.explicits.empty()) {
      lines = m.explicits;
    } else {
      wrong.push_back("no start line or explicit lines");
    }
    if (m.anchors.size() != 1) wrong.push_back(validate_fmt("%zu anchor spots", m.anchors.size()));
    if (m.spawns.size() != 1) wrong.push_back(validate_fmt("%zu spawn spots", m.spawns.size()));
    std::vector<GeoPoint> points;
    if (wrong.empty()) {
      const GeoPoint anchor{level.things[m.anchors[0]].x, level.things[m.anchors[0]].y};
      const GeoPoint spawn{level.things[m.spawns[0]].x, level.things[m.spawns[0]].y};
      for (const size_t l : lines) {
        for (const int32_t e : {int32_t{level.linedefs[l].v1}, int32_t{level.linedefs[l].v2}}) {
          if (!vertex_ok(e)) {
            wrong.push_back(validate_fmt("line %zu names a missing vertex", l));
            continue;
          }
          const GeoPoint p = v.point(e);
          points.push_back(GeoPoint{p.x + spawn.x - anchor.x, p.y + spawn.y - anchor.y});
        }
      }
    }
    const std::vector<GeoPoint> area = wrong.empty() ? hull_of(points) : std::vector<GeoPoint>{};
    if (wrong.empty() && area.empty()) wrong.push_back("its lines enclose no area");
    if (!wrong.empty()) {
      std::string text;
      for (const std::string& w : wrong) text += (text.empty() ? "" : "; ") + w;
      v.faults.note(kNotePolyobject, [&] { return validate_fmt("polyobject %d: %s", number, text.c_str()); });
      continue;
    }
    ++v.report->polyobjects;
    if (!tree) continue;
    const Vertex& spot = level.things[m.spawns[0]];
    bool cut = false;
    if (!level.nodes.empty()) {
      size_t n = level.nodes.size() - 1;
      for (size_t steps = 0; steps < level.nodes.size(); ++steps) {
        const CheckNode& node = level.nodes[n];
        bool left = false;
        bool right = false;
        for (const GeoPoint& p : area) {
          const int64_t side = geo_side_dir(validate_line_start(node), node.dx, node.dy, p);
          left = left || side > 0;
          right = right || side < 0;
        }
        if (left && right) {
          v.faults.add(kPolyobjectCut, [&] {
            return validate_fmt("polyobject %d (spawn spot (%d, %d)): the line of node %zu, from (%d, %d) by (%d, %d)",
                                number, spot.x, spot.y, n, node.x, node.y, node.dx, node.dy);
          });
          cut = true;
          break;
        }
        const int side = validate_point_on_side(int32_t{spot.x} * 65536, int32_t{spot.y} * 65536, node);
        const uint32_t child = side ? node.left_child : node.right_child;
        if (child & kCheckLeaf) break;
        n = child;
      }
    }
    if (!cut) ++v.report->polyobjects_whole;
  }
}
