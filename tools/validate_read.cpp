// Readers: a level's lumps from a WAD file or a patch file, decoded from
// their little-endian bytes or their text without the program's own
// readers.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "validate.h"
#include "validate_check.h"

namespace {

// Positions of a level's lumps after its marker.
enum LumpPosition {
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

// The whole records of a lump. The 16-bit fields at the given byte offsets
// are read little-endian; other bytes (names) are copied as they are.
template <class Record>
std::vector<Record> decode(const WadLump& lump, const char* what, std::initializer_list<size_t> word_offsets,
                           LevelLumps* level) {
  const std::vector<uint8_t>& bytes = lump.data;
  if (bytes.size() % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size(), sizeof(Record)));
  }
  std::vector<Record> records(bytes.size() / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* at = bytes.data() + i * sizeof(Record);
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
std::vector<Record> decode_words(const WadLump& lump, const char* what, LevelLumps* level) {
  static_assert(sizeof(Record) % 2 == 0);
  const std::vector<uint8_t>& bytes = lump.data;
  if (bytes.size() % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size(), sizeof(Record)));
  }
  std::vector<Record> records(bytes.size() / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    uint16_t words[sizeof(Record) / 2];
    for (size_t w = 0; w < sizeof(Record) / 2; ++w) words[w] = read_le16(bytes.data() + i * sizeof(Record) + 2 * w);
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

}  // namespace

bool validate_level_lumps(const WadFile& wad, size_t marker, LevelLumps* level, std::string* error) {
  if (marker + 10 >= wad.lumps.size()) {
    *error = "level " + wad.lumps[marker].name + " lacks some of its ten lumps";
    return false;
  }
  *level = LevelLumps{};
  level->name = wad.lumps[marker].name;
  auto lump = [&](int position) -> const WadLump& { return wad.lumps[marker + static_cast<size_t>(position)]; };
  level->linedefs = decode_words<LineDef>(lump(kLinedefs), "LINEDEFS", level);
  level->sidedefs = decode<SideDef>(lump(kSidedefs), "SIDEDEFS", {0, 2, 28}, level);
  level->vertices = decode_words<Vertex>(lump(kVertexes), "VERTEXES", level);
  level->segs = decode_words<Seg>(lump(kSegs), "SEGS", level);
  level->ssectors = decode_words<SSector>(lump(kSsectors), "SSECTORS", level);
  level->nodes = decode_words<Node>(lump(kNodes), "NODES", level);
  level->sector_count = lump(kSectors).data.size() / sizeof(Sector);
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
