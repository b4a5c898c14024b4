/*
 * Converts Hexen THINGS and LINEDEFS between file bytes and the level model in two steps, with a
 * packed record in between, and leaves the other lumps to the Doom codec. It also derives
 * polyobjects from a decoded level: marks are gathered by number, the lines of each are collected
 * in order, and their end points are shifted from anchor to spawn spot and reduced to a convex
 * hull. The build input is the Doom one plus those hulls. No state is kept between calls, so
 * polyobjects are worked out afresh from the level each time.
 */
#include "formats/hexen.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "formats/doom.h"
#include "wad/levels.h"

namespace {

constexpr int32_t kStartLine = 1;     // Polyobj_StartLine
constexpr int32_t kExplicitLine = 5;  // Polyobj_ExplicitLine

// Assembling the value by shifts makes the result independent of host byte order: bytes 34 12
// (hex) give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
int16_t gets16(const uint8_t* p) { return static_cast<int16_t>(get16(p)); }
void puts16(uint8_t* p, int16_t v) { put16(p, static_cast<uint16_t>(v)); }

HexenThing read_thing(const uint8_t* p) {
  HexenThing t{};
  t.id = gets16(p + 0);
  t.x = gets16(p + 2);
  t.y = gets16(p + 4);
  t.height = gets16(p + 6);
  t.angle = gets16(p + 8);
  t.type = gets16(p + 10);
  t.flags = get16(p + 12);
  t.special = p[14];
  // The arguments are single bytes, so a plain copy needs no byte swapping; offsets 15 to 19 end
  // the 20-byte record.
  std::memcpy(t.args, p + 15, 5);
  return t;
}

void write_thing(const HexenThing& t, uint8_t* p) {
  puts16(p + 0, t.id);
  puts16(p + 2, t.x);
  puts16(p + 4, t.y);
  puts16(p + 6, t.height);
  puts16(p + 8, t.angle);
  puts16(p + 10, t.type);
  put16(p + 12, t.flags);
  p[14] = t.special;
  std::memcpy(p + 15, t.args, 5);
}

HexenLineDef read_linedef(const uint8_t* p) {
  HexenLineDef l{};
  l.v1 = get16(p + 0);
  l.v2 = get16(p + 2);
  l.flags = get16(p + 4);
  l.special = p[6];
  std::memcpy(l.args, p + 7, 5);
  l.right_side = get16(p + 12);
  l.left_side = get16(p + 14);
  return l;
}

void write_linedef(const HexenLineDef& l, uint8_t* p) {
  put16(p + 0, l.v1);
  put16(p + 2, l.v2);
  put16(p + 4, l.flags);
  p[6] = l.special;
  std::memcpy(p + 7, l.args, 5);
  put16(p + 12, l.right_side);
  put16(p + 14, l.left_side);
}

template <class Record, class Read>
std::vector<Record> read_all(std::span<const uint8_t> bytes, Read read) {
  // Integer division drops a partial record: 45 bytes of 20-byte things give 2 records and leave 5
  // bytes unread. The struct size doubles as the file stride, so the size assertions in the header
  // must hold.
  std::vector<Record> records(bytes.size() / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) records[i] = read(bytes.data() + i * sizeof(Record));
  return records;
}

template <class Record, class Write>
std::vector<uint8_t> write_all(std::span<const Record> records, Write write) {
  std::vector<uint8_t> bytes(records.size() * sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) write(records[i], bytes.data() + i * sizeof(Record));
  return bytes;
}

// Only all ones means no side; other values widen unsigned, so 40000 stays 40000 instead of
// turning into -25536.
int32_t side_number(uint16_t bits) { return bits == 0xFFFF ? kNoSide : bits; }

template <class Model, class Record>
std::vector<Model> models(const std::vector<Record>& records) {
  std::vector<Model> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(hexen_model(r));
  return out;
}

std::vector<uint8_t> thing_bytes(const std::vector<MapThing>& things) {
  std::vector<HexenThing> records;
  records.reserve(things.size());
  for (const MapThing& t : things) records.push_back(hexen_record(t));
  return hexen_bytes(std::span<const HexenThing>(records));
}

std::vector<uint8_t> line_bytes(const std::vector<MapLine>& lines) {
  std::vector<HexenLineDef> records;
  records.reserve(lines.size());
  for (const MapLine& l : lines) records.push_back(hexen_record(l));
  return hexen_bytes(std::span<const HexenLineDef>(records));
}

// The cross product (b - a) x (c - a): positive when c lies left of the
// line from a toward b.
int64_t cross(const BuildVertex& a, const BuildVertex& b, const BuildVertex& c) {
  // Widening before subtracting keeps the products from overflowing: a difference of 65,535
  // squared already exceeds 32 bits. For a (0,0), b (4,0), c (0,4) the result is 16, a left turn.
  return (int64_t{b.x} - a.x) * (int64_t{c.y} - a.y) - (int64_t{b.y} - a.y) * (int64_t{c.x} - a.x);
}

// The convex hull of the points, counter-clockwise, without corners on its
// edges; fewer than three corners when the points lie on one line.
std::vector<BuildVertex> convex_hull(std::vector<BuildVertex> points) {
  // Both chains below rely on this order by x, then y; it also brings equal points together, which
  // std::unique needs because it compares neighbours only.
  std::sort(points.begin(), points.end(),
            [](const BuildVertex& p, const BuildVertex& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const BuildVertex& p, const BuildVertex& q) { return p.x == q.x && p.y == q.y; }),
               points.end());
  if (points.size() < 3) return {};
  // The lower chain holds at most n points and the upper adds at most n - 1, so 2n slots are
  // enough.
  std::vector<BuildVertex> hull(2 * points.size());
  size_t k = 0;
  // A corner is dropped when the path through it to the new point does not turn left. The test
  // includes zero, so (2,0) between (0,0) and (4,0) goes too.
  for (size_t i = 0; i < points.size(); ++i) {  // the lower chain
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  // Starts at the second-to-last point, since the last one already ends the lower chain. The bound
  // `lower` keeps the pops from eating into that finished chain.
  for (size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {  // the upper chain
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);  // the last point is the first
  // Points on one line leave just their two extremes here, which is reported as no hull.
  if (hull.size() < 3) hull.clear();
  return hull;
}

// The lines of polyobject `number` from its start line `start`: the chain
// the engine follows, each next line the first (in line order) not yet
// taken whose first vertex lies where the last one ended, until the chain
// is back at the start line's first vertex. Records a problem when it is
// not.
void follow_chain(const Level& level, int32_t start, HexenPolyobject* po) {
  // Turns a vertex number into a pointer, null when it is negative or past the end, so callers
  // test the pointer instead of the range.
  const auto vertex = [&level](int32_t v) -> const MapVertex* {
    return v >= 0 && static_cast<size_t>(v) < level.vertices.size() ? &level.vertices[static_cast<size_t>(v)] : nullptr;
  };
  const MapLine& first = level.lines[static_cast<size_t>(start)];
  const MapVertex* origin = vertex(first.v1);
  const MapVertex* at = vertex(first.v2);
  if (origin == nullptr || at == nullptr) {
    po->problems.push_back("its start line " + std::to_string(start) + " names a vertex the level lacks");
    return;
  }
  // Each turn of the loop takes one new line, so the walk ends after at most as many turns as the
  // level has lines, even if it never gets back to the origin.
  std::vector<bool> taken(level.lines.size(), false);
  taken[static_cast<size_t>(start)] = true;
  po->lines.push_back(start);
  // Positions are compared, not vertex numbers, so separate vertices at the same spot still join.
  // A start line whose ends coincide closes at once with just itself.
  while (!(at->x == origin->x && at->y == origin->y)) {
    int32_t next = -1;
    for (size_t i = 0; i < level.lines.size() && next < 0; ++i) {
      const MapVertex* v = vertex(level.lines[i].v1);
      if (!taken[i] && v != nullptr && v->x == at->x && v->y == at->y && vertex(level.lines[i].v2) != nullptr) {
        next = static_cast<int32_t>(i);
      }
    }
    // The lines collected so far stay in the list; the recorded problem is what marks the chain as
    // open.
    if (next < 0) {
      po->problems.push_back("its lines from start line " + std::to_string(start) + " do not close: no line goes on from (" +
                             std::to_string(at->x) + ", " + std::to_string(at->y) + ")");
      return;
    }
    taken[static_cast<size_t>(next)] = true;
    po->lines.push_back(next);
    at = vertex(level.lines[static_cast<size_t>(next)].v2);
  }
}

}  // namespace

int32_t hexen_record_size(std::string_view name) {
  if (name == kLumpNames[kPosThings]) return static_cast<int32_t>(sizeof(HexenThing));
  if (name == kLumpNames[kPosLinedefs]) return static_cast<int32_t>(sizeof(HexenLineDef));
  return doom_record_size(name);
}

std::vector<HexenThing> hexen_things(std::span<const uint8_t> bytes) {
  return read_all<HexenThing>(bytes, read_thing);
}
std::vector<HexenLineDef> hexen_linedefs(std::span<const uint8_t> bytes) {
  return read_all<HexenLineDef>(bytes, read_linedef);
}
std::vector<uint8_t> hexen_bytes(std::span<const HexenThing> records) { return write_all(records, write_thing); }
std::vector<uint8_t> hexen_bytes(std::span<const HexenLineDef> records) { return write_all(records, write_linedef); }

MapThing hexen_model(const HexenThing& r) {
  MapThing t;
  t.x = r.x;
  t.y = r.y;
  t.angle = r.angle;
  // The record field is signed, and the cast reads its bits as unsigned: -25536 goes on as 40000.
  t.type = static_cast<uint16_t>(r.type);
  t.flags = r.flags;
  t.id = r.id;
  t.height = r.height;
  t.special = r.special;
  std::memcpy(t.args, r.args, 5);
  return t;
}

MapLine hexen_model(const HexenLineDef& r) {
  MapLine l;
  l.v1 = r.v1;
  l.v2 = r.v2;
  l.flags = r.flags;
  l.special = r.special;
  // The record has no tag field. A tag set on the model is not written back by hexen_record
  // either.
  l.tag = 0;
  std::memcpy(l.args, r.args, 5);
  l.right_side = side_number(r.right_side);
  l.left_side = side_number(r.left_side);
  return l;
}

// The casts keep the low sixteen bits, so values that came from a record return to the same bits.
// Values set elsewhere must fit: an x of 65,537 would be stored as 1.
HexenThing hexen_record(const MapThing& t) {
  HexenThing r{};
  r.id = static_cast<int16_t>(t.id);
  r.x = static_cast<int16_t>(t.x);
  r.y = static_cast<int16_t>(t.y);
  r.height = static_cast<int16_t>(t.height);
  r.angle = static_cast<int16_t>(t.angle);
  r.type = static_cast<int16_t>(t.type);
  r.flags = t.flags;
  r.special = t.special;
  std::memcpy(r.args, t.args, 5);
  return r;
}

HexenLineDef hexen_record(const MapLine& l) {
  HexenLineDef r{};
  r.v1 = static_cast<uint16_t>(l.v1);
  r.v2 = static_cast<uint16_t>(l.v2);
  r.flags = l.flags;
  // The record has one byte for the special, so it must be at most 255; 256 would be stored as 0.
  r.special = static_cast<uint8_t>(l.special);
  std::memcpy(r.args, l.args, 5);
  r.right_side = static_cast<uint16_t>(l.right_side);
  r.left_side = static_cast<uint16_t>(l.left_side);
  return r;
}

// These two names must be caught before the Doom decoder, whose records are shorter: a 20-byte
// Hexen thing would read there as two 10-byte things.
void hexen_decode_lump(Level& level, const std::string& name, std::span<const uint8_t> bytes) {
  if (name == kLumpNames[kPosThings]) {
    level.things = models<MapThing>(hexen_things(bytes));
  } else if (name == kLumpNames[kPosLinedefs]) {
    level.lines = models<MapLine>(hexen_linedefs(bytes));
  } else {
    doom_decode_lump(level, name, bytes);
  }
}

Level hexen_decode(std::string name, const std::vector<NamedLump>& lumps) {
  Level level;
  level.name = std::move(name);
  level.format = LevelFormat::kHexen;
  // Lumps are taken in list order, so when a name occurs twice the later lump replaces the earlier
  // one.
  for (const NamedLump& lump : lumps) hexen_decode_lump(level, lump.name, lump.bytes);
  return level;
}

std::vector<NamedLump> hexen_encode(const Level& level) {
  // The Doom encoder settles which lumps there are and their order; the loop then swaps in this
  // format's bytes for the two that differ.
  std::vector<NamedLump> lumps = doom_encode(level);
  for (NamedLump& lump : lumps) {
    if (lump.name == kLumpNames[kPosThings]) lump.bytes = thing_bytes(level.things);
    if (lump.name == kLumpNames[kPosLinedefs]) lump.bytes = line_bytes(level.lines);
  }
  return lumps;
}

bool hexen_anchor_type(int32_t type) { return type == 3000 || type == 9300; }
bool hexen_spawn_type(int32_t type) { return type == 3001 || type == 3002 || (type >= 9301 && type <= 9303); }

std::vector<HexenPolyobject> hexen_polyobjects(const Level& level) {
  // The marks of each number, gathered first.
  struct Marks {
    std::vector<int32_t> starts;                        // start lines
    std::vector<std::pair<int32_t, int32_t>> explicits;  // explicit lines: (order, line)
    std::vector<int32_t> anchors;                       // things
    std::vector<int32_t> spawns;                        // things
  };
  // The map sorts by number, which gives the result its order. Indexing creates an entry at the
  // first mark of any kind, so a number with only a spawn spot is still listed, with its gaps as
  // problems.
  std::map<int32_t, Marks> marks;
  for (size_t i = 0; i < level.lines.size(); ++i) {
    const MapLine& l = level.lines[i];
    if (l.special == kStartLine) marks[l.args[0]].starts.push_back(static_cast<int32_t>(i));
    if (l.special == kExplicitLine) marks[l.args[0]].explicits.emplace_back(l.args[1], static_cast<int32_t>(i));
  }
  for (size_t t = 0; t < level.things.size(); ++t) {
    const MapThing& thing = level.things[t];
    if (hexen_anchor_type(thing.type)) marks[thing.angle].anchors.push_back(static_cast<int32_t>(t));
    if (hexen_spawn_type(thing.type)) marks[thing.angle].spawns.push_back(static_cast<int32_t>(t));
  }
  std::vector<HexenPolyobject> list;
  for (auto& [number_value, m] : marks) {
    list.push_back(HexenPolyobject{});
    HexenPolyobject& po = list.back();
    po.number = number_value;
    const std::string number = std::to_string(po.number);
    // Marks were gathered in ascending order, so the front one is the lowest-numbered thing; extra
    // ones are reported further down.
    if (!m.anchors.empty()) po.anchor = m.anchors.front();
    if (!m.spawns.empty()) po.spawn = m.spawns.front();
    // A start line takes precedence over explicit lines. The chain is followed even when a
    // conflict was noted, so the polyobject still gets its lines.
    if (!m.starts.empty()) {
      if (m.starts.size() > 1) po.problems.push_back(std::to_string(m.starts.size()) + " start lines");
      if (!m.explicits.empty()) po.problems.push_back("both a start line and explicit lines");
      follow_chain(level, m.starts.front(), &po);
    } else if (!m.explicits.empty()) {
      std::stable_sort(m.explicits.begin(), m.explicits.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [order, line] : m.explicits) po.lines.push_back(line);
    } else {
      po.problems.push_back("no lines (no line of special 1 or 5 whose first argument is " + number + ")");
    }
    if (m.anchors.empty()) po.problems.push_back("no anchor spot (a thing 3000 or 9300 of angle " + number + ")");
    if (m.anchors.size() > 1) po.problems.push_back(std::to_string(m.anchors.size()) + " anchor spots");
    if (m.spawns.empty()) {
      po.problems.push_back("no spawn spot (a thing 3001, 3002 or 9301 to 9303 of angle " + number + ")");
    }
    if (m.spawns.size() > 1) po.problems.push_back(std::to_string(m.spawns.size()) + " spawn spots");
    // Getting past this point means that exactly one anchor and one spawn spot exist, so neither
    // index below is -1.
    if (!po.problems.empty()) continue;
    const MapThing& anchor = level.things[static_cast<size_t>(po.anchor)];
    const MapThing& spawn = level.things[static_cast<size_t>(po.spawn)];
    std::vector<BuildVertex> points;
    bool missing = false;
    for (const int32_t line : po.lines) {
      for (const int32_t v : {level.lines[static_cast<size_t>(line)].v1, level.lines[static_cast<size_t>(line)].v2}) {
        // A followed chain has had its vertices checked already, so this catches explicit lines.
        // The flag defers the report, giving one problem however many vertices are absent.
        if (v < 0 || static_cast<size_t>(v) >= level.vertices.size()) {
          missing = true;
          continue;
        }
        const MapVertex& p = level.vertices[static_cast<size_t>(v)];
        // Moves the point by the offset from anchor to spawn: vertex (132,64) with anchor (100,50)
        // and spawn (500,300) lands at (532,314).
        points.push_back(BuildVertex{p.x + spawn.x - anchor.x, p.y + spawn.y - anchor.y});
      }
    }
    if (missing) {
      po.problems.push_back("a line of it names a vertex the level lacks");
      continue;
    }
    // The hull fills in any notches, so for a concave outline the area is larger than the shape
    // its lines draw.
    po.area = convex_hull(std::move(points));
    if (po.area.empty()) po.problems.push_back("its lines enclose no area");
  }
  return list;
}

BuildInput hexen_build_input(const Level& level) {
  BuildInput input = doom_build_input(level);
  for (const HexenPolyobject& po : hexen_polyobjects(level)) {
    // An area is set only after the anchor and spawn checks, so one that is not empty also makes
    // the spawn index below valid. Polyobjects with problems are left out without an error.
    if (po.area.empty()) continue;
    const MapThing& spawn = level.things[static_cast<size_t>(po.spawn)];
    input.polyobjects.push_back(BuildPolyobject{po.number, BuildVertex{spawn.x, spawn.y}, po.area});
  }
  return input;
}
