// Readers: a level's lumps from a WAD file or a patch file, decoded from
// their little-endian bytes or their text without the program's own
// readers.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <tuple>

#include "validate.h"
#include "validate_check.h"

namespace {

// Positions of a level's lumps after its marker.
enum LumpPosition {
  kThings = 1,
  kLinedefs = 2,
  kSidedefs = 3,
  kVertexes = 4,
  kSegs = 5,
  kSsectors = 6,
  kNodes = 7,
  kSectors = 8,
  kBlockmap = 10,
};

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A lump's bytes within the image; none for a lump the level lacks.
struct LumpBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The whole records of a lump. The 16-bit fields at the given byte offsets
// are read little-endian; other bytes (names) are copied as they are.
template <class Record>
std::vector<Record> decode(const LumpBytes& bytes, const char* what, std::initializer_list<size_t> word_offsets,
                           LevelLumps* level) {
  if (bytes.size % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size, sizeof(Record)));
  }
  std::vector<Record> records(bytes.size / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* at = bytes.data + i * sizeof(Record);
    uint8_t host[sizeof(Record)];
    std::memcpy(host, at, sizeof(Record));
    for (const size_t offset : word_offsets) {
      const uint16_t value = read_le16(at + offset);
      std::memcpy(host + offset, &value, sizeof value);
    }
    std::memcpy(&records[i], host, sizeof(Record));
  }
  return records;
}

// Every field of the record is a 16-bit word.
template <class Record>
std::vector<Record> decode_words(const LumpBytes& bytes, const char* what, LevelLumps* level) {
  static_assert(sizeof(Record) % 2 == 0);
  if (bytes.size % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size, sizeof(Record)));
  }
  std::vector<Record> records(bytes.size / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    uint16_t words[sizeof(Record) / 2];
    for (size_t w = 0; w < sizeof(Record) / 2; ++w) words[w] = read_le16(bytes.data + i * sizeof(Record) + 2 * w);
    std::memcpy(&records[i], words, sizeof(Record));
  }
  return records;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool hex_value(const std::string& token, uint16_t* value) {
  if (token.empty() || token.size() > 4) return false;
  uint32_t v = 0;
  for (const char c : token) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

// Reads `count` hexadecimal fields after the record index.
bool hex_fields(const std::string& line, size_t count, uint16_t* fields) {
  std::istringstream in(line);
  long index = 0;
  if (!(in >> std::dec >> index)) return false;
  for (size_t i = 0; i < count; ++i) {
    std::string token;
    if (!(in >> token) || !hex_value(token, &fields[i])) return false;
  }
  return true;
}

template <class Record, size_t Fields>
bool parse_record(const std::string& line, std::vector<Record>* out) {
  static_assert(sizeof(Record) == 2 * Fields);
  uint16_t fields[Fields];
  if (!hex_fields(line, Fields, fields)) return false;
  Record record;
  std::memcpy(&record, fields, sizeof record);
  out->push_back(record);
  return true;
}

// A SIDEDEFS line: its offsets, three names of eight characters that may
// hold spaces, and the sector, its last field.
bool parse_sidedef(const std::string& line, std::vector<SideDef>* out) {
  uint16_t offsets[2];
  if (!hex_fields(line, 2, offsets)) return false;
  const size_t last = line.find_last_not_of(" \t");
  if (last == std::string::npos) return false;
  const size_t first = line.find_last_of(" \t", last);
  SideDef side{};
  side.x_offset = offsets[0];
  side.y_offset = offsets[1];
  if (first == std::string::npos || !hex_value(line.substr(first + 1, last - first), &side.sector)) return false;
  out->push_back(side);
  return true;
}

// A Hexen-format level's THINGS (20-byte records: id, x, y, height, angle,
// type, flags, special, five arguments) and LINEDEFS (16-byte records: v1,
// v2, flags, special, five arguments, right and left side).
void read_hexen_records(const LumpBytes& things, const LumpBytes& lines, LevelLumps* level) {
  level->hexen = true;
  for (const auto& [bytes, what, size] : {std::tuple{things, "THINGS", size_t{20}}, std::tuple{lines, "LINEDEFS", size_t{16}}}) {
    if (bytes.size % size != 0) {
      level->lump_faults.push_back(
          validate_fmt("%s: %zu bytes, not a whole number of %zu-byte Hexen records", what, bytes.size, size));
    }
  }
  for (size_t i = 0; i + 20 <= things.size; i += 20) {
    const uint8_t* p = things.data + i;
    level->things.push_back(Vertex{static_cast<int16_t>(read_le16(p + 2)), static_cast<int16_t>(read_le16(p + 4))});
    level->thing_marks.push_back(
        ThingMark{static_cast<int16_t>(read_le16(p + 10)), static_cast<int16_t>(read_le16(p + 8))});
  }
  for (size_t i = 0; i + 16 <= lines.size; i += 16) {
    const uint8_t* p = lines.data + i;
    LineDef l{};
    l.v1 = static_cast<int16_t>(read_le16(p));
    l.v2 = static_cast<int16_t>(read_le16(p + 2));
    l.flags = read_le16(p + 4);
    l.special = p[6];
    l.right_side = read_le16(p + 12);
    l.left_side = static_cast<int16_t>(read_le16(p + 14));
    level->linedefs.push_back(l);
    LineMark mark;
    mark.special = p[6];
    std::memcpy(mark.args, p + 7, 5);
    level->line_marks.push_back(mark);
  }
}

}  // namespace

bool validate_level_lumps(const std::vector<uint8_t>& image, const std::vector<WadEntry>& entries,
                          const WadLevelFound& found, LevelLumps* level, std::string* not_checked) {
  *level = LevelLumps{};
  level->name = wadfile_printable(entries[found.marker].raw_name);
  auto lump = [&](int position) {
    const int64_t at = found.shape.at[position];
    if (at < 0) return LumpBytes{};
    const WadEntry& entry = entries[static_cast<size_t>(at)];
    return LumpBytes{image.data() + entry.offset, static_cast<size_t>(entry.size)};
  };
  // GL nodes beside the normal ones: a GL_ marker after the level's lumps,
  // followed by GL_VERT.
  std::string gl_marker;
  const size_t end = found.shape.end;
  if (end + 1 < entries.size() && std::memcmp(entries[end].raw_name, "GL_", 3) == 0 &&
      std::memcmp(entries[end + 1].raw_name, "GL_VERT\0", 8) == 0) {
    gl_marker = wadfile_printable(entries[end].raw_name);
  }
  const LumpBytes nodes = lump(kNodes);
  if (nodes.size >= 4) {
    for (const char* format : {"XNOD", "ZNOD", "XGLN", "ZGLN", "XGL2", "ZGL2", "XGL3", "ZGL3"}) {
      if (std::memcmp(nodes.data, format, 4) != 0) continue;
      *not_checked = validate_fmt("its NODES hold extended nodes (%s), which this checker does not read", format);
      return false;
    }
  }
  if (nodes.size == 0 && lump(kSsectors).size == 0 && lump(kSegs).size == 0) {
    *not_checked = gl_marker.empty()
                       ? std::string("not built: it has no SEGS, SSECTORS or NODES")
                       : "its only nodes are GL nodes (" + gl_marker + "), which this checker does not read";
    return false;
  }
  if (!gl_marker.empty()) {
    level->unchecked.push_back("its GL nodes (" + gl_marker +
                               " and the lumps after it), which this checker does not read");
  }
  if (found.shape.kind == WadLevelShape::Kind::kHexen) {
    read_hexen_records(lump(kThings), lump(kLinedefs), level);
  } else {
    for (const Thing& thing : decode_words<Thing>(lump(kThings), "THINGS", level)) {
      level->things.push_back(Vertex{static_cast<int16_t>(thing.x), static_cast<int16_t>(thing.y)});
    }
    level->linedefs = decode_words<LineDef>(lump(kLinedefs), "LINEDEFS", level);
  }
  level->sidedefs = decode<SideDef>(lump(kSidedefs), "SIDEDEFS", {0, 2, 28}, level);
  level->vertices = decode_words<Vertex>(lump(kVertexes), "VERTEXES", level);
  level->segs = decode_words<Seg>(lump(kSegs), "SEGS", level);
  level->ssectors = decode_words<SSector>(lump(kSsectors), "SSECTORS", level);
  level->nodes = decode_words<Node>(nodes, "NODES", level);
  level->sector_count = lump(kSectors).size / sizeof(Sector);
  level->blockmap = decode_words<uint16_t>(lump(kBlockmap), "BLOCKMAP", level);
  level->has_sides = true;
  level->has_blockmap = true;
  return true;
}

bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error) {
  *level = LevelLumps{};
  level->has_blockmap = false;
  bool header = true;
  int type = 0;
  int episode = 0;
  int mission = 0;
  level->has_sides = false;  // until a SIDEDEFS section is seen
  const std::vector<std::string> lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (header) {
      double version = 0;
      if (std::sscanf(line.c_str(), " %d %d %d %lf", &episode, &mission, &type, &version) != 4) {
        *error = validate_fmt("line %zu: not a section header: %s", n + 1, line.c_str());
        return false;
      }
      header = false;
      if (type == kSidedefs) level->has_sides = true;
      continue;
    }
    if (!line.empty() && line[0] == '%') {
      header = true;
      continue;
    }
    bool ok = true;
    switch (type) {
      case kThings: {
        uint16_t position[2];
        ok = hex_fields(line, 2, position);
        if (ok) level->things.push_back(Vertex{static_cast<int16_t>(position[0]), static_cast<int16_t>(position[1])});
        break;
      }
      case kLinedefs:
        ok = parse_record<LineDef, 7>(line, &level->linedefs);
        break;
      case kSidedefs:
        ok = parse_sidedef(line, &level->sidedefs);
        break;
      case kVertexes:
        ok = parse_record<Vertex, 2>(line, &level->vertices);
        break;
      case kSegs:
        ok = parse_record<Seg, 6>(line, &level->segs);
        break;
      case kSsectors:
        ok = parse_record<SSector, 2>(line, &level->ssectors);
        break;
      case kNodes:
        ok = parse_record<Node, 14>(line, &level->nodes);
        break;
      case kSectors:
        ++level->sector_count;
        break;
      default:
        break;
    }
    if (!ok) {
      *error = validate_fmt("line %zu: a record of section %d lacks its fields: %s", n + 1, type, line.c_str());
      return false;
    }
  }
  level->name = validate_fmt("E%dM%d", episode + 1, mission + 1);
  return true;
}

std::map<int, std::string> validate_patch_sections(const std::string& text) {
  std::map<int, std::string> sections;
  bool header = true;
  int type = -1;
  for (const std::string& line : split_lines(text)) {
    if (header) {
      int e = 0, m = 0;
      if (std::sscanf(line.c_str(), " %d %d %d", &e, &m, &type) != 3) type = -1;
      header = false;
    } else if (!line.empty() && line[0] == '%') {
      header = true;
      continue;
    }
    sections[type] += line + "\n";
  }
  return sections;
}
