#include "formats/doom.h"

#include <bit>
#include <cstring>
#include <utility>

#include "wad/levels.h"

namespace {

#if defined(TOLVABSP_FORCE_SWAP)
constexpr bool kSwap = true;
#else
constexpr bool kSwap = std::endian::native == std::endian::big;
#endif

// Which 16-bit words of a record are numbers (bit k set: word k); names
// and REJECT bytes are not turned.
struct FieldLayout {
  size_t record_bytes;
  uint32_t numeric_words;
};

constexpr FieldLayout kThingLayout = {sizeof(Thing), 0x1F};                        // five numbers
constexpr FieldLayout kLineDefLayout = {sizeof(LineDef), 0x7F};                    // seven numbers
constexpr FieldLayout kSideDefLayout = {sizeof(SideDef), 0x3 | (1u << 14)};        // two offsets, three names, sector
constexpr FieldLayout kVertexLayout = {sizeof(Vertex), 0x3};
constexpr FieldLayout kSegLayout = {sizeof(Seg), 0x3F};
constexpr FieldLayout kSSectorLayout = {sizeof(SSector), 0x3};
constexpr FieldLayout kNodeLayout = {sizeof(Node), 0x3FFF};                        // fourteen numbers
constexpr FieldLayout kSectorLayout = {sizeof(Sector), 0x3 | (0x7u << 10)};        // two heights, two names, three numbers
constexpr FieldLayout kWordLayout = {sizeof(uint16_t), 0x1};                       // a BLOCKMAP word
constexpr FieldLayout kByteLayout = {1, 0};                                        // REJECT

struct NamedLayout {
  std::string_view name;
  FieldLayout layout;
};

constexpr NamedLayout kLumpLayouts[] = {
    {"THINGS", kThingLayout}, {"LINEDEFS", kLineDefLayout}, {"SIDEDEFS", kSideDefLayout},
    {"VERTEXES", kVertexLayout}, {"SEGS", kSegLayout}, {"SSECTORS", kSSectorLayout},
    {"NODES", kNodeLayout}, {"SECTORS", kSectorLayout}, {"REJECT", kByteLayout},
    {"BLOCKMAP", kWordLayout},
};

template <class Record> constexpr FieldLayout layout_of();
template <> constexpr FieldLayout layout_of<Thing>() { return kThingLayout; }
template <> constexpr FieldLayout layout_of<LineDef>() { return kLineDefLayout; }
template <> constexpr FieldLayout layout_of<SideDef>() { return kSideDefLayout; }
template <> constexpr FieldLayout layout_of<Vertex>() { return kVertexLayout; }
template <> constexpr FieldLayout layout_of<Seg>() { return kSegLayout; }
template <> constexpr FieldLayout layout_of<SSector>() { return kSSectorLayout; }
template <> constexpr FieldLayout layout_of<Node>() { return kNodeLayout; }
template <> constexpr FieldLayout layout_of<Sector>() { return kSectorLayout; }
template <> constexpr FieldLayout layout_of<uint16_t>() { return kWordLayout; }

void swap_fields(uint8_t* bytes, size_t size, FieldLayout layout) {
  if (layout.numeric_words == 0) return;
  for (size_t base = 0; base + layout.record_bytes <= size; base += layout.record_bytes) {
    for (size_t word = 0; word * 2 < layout.record_bytes; ++word) {
      if ((layout.numeric_words >> word) & 1u) std::swap(bytes[base + 2 * word], bytes[base + 2 * word + 1]);
    }
  }
}

// One record read from its file bytes, in host order.
template <class Record>
Record read_record(const uint8_t* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  if constexpr (kSwap) swap_fields(reinterpret_cast<uint8_t*>(&record), sizeof record, layout_of<Record>());
  return record;
}

template <class Record, class Model>
void decode_into(std::vector<Model>& records, std::span<const uint8_t> bytes) {
  const size_t count = bytes.size() / sizeof(Record);
  records.clear();
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) records.push_back(doom_model(read_record<Record>(bytes.data() + i * sizeof(Record))));
}

// A 16-bit field read as a signed number, and a side number of all ones
// read as "no side".
int32_t signed16(uint16_t bits) { return static_cast<int16_t>(bits); }
int32_t side_number(uint16_t bits) { return bits == 0xFFFF ? kNoSide : bits; }
uint16_t bits16(int32_t value) { return static_cast<uint16_t>(value); }



template <class Model>
std::vector<uint8_t> encode_from(const std::vector<Model>& records) {
  using Record = decltype(doom_record(records.front()));
  std::vector<Record> written;
  written.reserve(records.size());
  for (const Model& record : records) written.push_back(doom_record(record));
  return doom_bytes(written);
}

}  // namespace

int32_t doom_record_size(std::string_view name) {
  for (const NamedLayout& entry : kLumpLayouts) {
    if (entry.name == name) return static_cast<int32_t>(entry.layout.record_bytes);
  }
  return 0;
}

template <class Record>
std::vector<Record> doom_records(std::span<const uint8_t> bytes) {
  static_assert(sizeof(Record) == layout_of<Record>().record_bytes);
  std::vector<Record> records(bytes.size() / sizeof(Record));
  if (records.empty()) return records;
  uint8_t* first = reinterpret_cast<uint8_t*>(records.data());
  std::memcpy(first, bytes.data(), records.size() * sizeof(Record));
  if constexpr (kSwap) swap_fields(first, records.size() * sizeof(Record), layout_of<Record>());
  return records;
}

template <class Record>
std::vector<uint8_t> doom_bytes(std::span<const Record> records) {
  static_assert(sizeof(Record) == layout_of<Record>().record_bytes);
  std::vector<uint8_t> bytes(records.size() * sizeof(Record));
  if (bytes.empty()) return bytes;
  std::memcpy(bytes.data(), records.data(), bytes.size());
  if constexpr (kSwap) swap_fields(bytes.data(), bytes.size(), layout_of<Record>());
  return bytes;
}

#define TOLVABSP_DOOM_RECORD(Record)                                                  \
  template std::vector<Record> doom_records<Record>(std::span<const uint8_t> bytes); \
  template std::vector<uint8_t> doom_bytes<Record>(std::span<const Record> records);
TOLVABSP_DOOM_RECORD(Thing)
TOLVABSP_DOOM_RECORD(LineDef)
TOLVABSP_DOOM_RECORD(SideDef)
TOLVABSP_DOOM_RECORD(Vertex)
TOLVABSP_DOOM_RECORD(Seg)
TOLVABSP_DOOM_RECORD(SSector)
TOLVABSP_DOOM_RECORD(Node)
TOLVABSP_DOOM_RECORD(Sector)
TOLVABSP_DOOM_RECORD(uint16_t)
#undef TOLVABSP_DOOM_RECORD

void doom_swap_fields(std::vector<uint8_t>& bytes, std::string_view name) {
  for (const NamedLayout& entry : kLumpLayouts) {
    if (entry.name == name) swap_fields(bytes.data(), bytes.size(), entry.layout);
  }
}

MapThing doom_model(const Thing& r) {
  return MapThing{signed16(r.x), signed16(r.y), r.angle, r.type, r.flags};
}

MapLine doom_model(const LineDef& r) {
  MapLine line;
  // Vertex numbers are unsigned, as the limit-removing engines read them:
  // a level past 32767 vertices names them all.
  line.v1 = static_cast<uint16_t>(r.v1);
  line.v2 = static_cast<uint16_t>(r.v2);
  line.flags = r.flags;
  line.special = r.special;
  line.tag = r.tag;
  line.right_side = side_number(r.right_side);
  line.left_side = side_number(static_cast<uint16_t>(r.left_side));
  return line;
}

MapSide doom_model(const SideDef& r) {
  MapSide side;
  side.x_offset = signed16(r.x_offset);
  side.y_offset = signed16(r.y_offset);
  std::memcpy(side.upper_texture, r.upper_texture, 8);
  std::memcpy(side.lower_texture, r.lower_texture, 8);
  std::memcpy(side.middle_texture, r.middle_texture, 8);
  side.sector = r.sector;
  return side;
}

MapVertex doom_model(const Vertex& r) { return MapVertex{r.x, r.y}; }

MapSector doom_model(const Sector& r) {
  MapSector sector;
  sector.floor_height = signed16(r.floor_height);
  sector.ceiling_height = signed16(r.ceiling_height);
  std::memcpy(sector.floor_texture, r.floor_texture, 8);
  std::memcpy(sector.ceiling_texture, r.ceiling_texture, 8);
  sector.light = r.light;
  sector.special = r.special;
  sector.tag = r.tag;
  return sector;
}

Thing doom_record(const MapThing& t) {
  return Thing{bits16(t.x), bits16(t.y), static_cast<int16_t>(t.angle), t.type, t.flags};
}

LineDef doom_record(const MapLine& l) {
  return LineDef{static_cast<int16_t>(l.v1), static_cast<int16_t>(l.v2), l.flags, l.special, l.tag,
                 bits16(l.right_side), static_cast<int16_t>(l.left_side)};
}

SideDef doom_record(const MapSide& s) {
  SideDef side{};
  side.x_offset = bits16(s.x_offset);
  side.y_offset = bits16(s.y_offset);
  std::memcpy(side.upper_texture, s.upper_texture, 8);
  std::memcpy(side.lower_texture, s.lower_texture, 8);
  std::memcpy(side.middle_texture, s.middle_texture, 8);
  side.sector = bits16(s.sector);
  return side;
}

Vertex doom_record(const MapVertex& v) { return Vertex{static_cast<int16_t>(v.x), static_cast<int16_t>(v.y)}; }

Sector doom_record(const MapSector& s) {
  Sector sector{};
  sector.floor_height = bits16(s.floor_height);
  sector.ceiling_height = bits16(s.ceiling_height);
  std::memcpy(sector.floor_texture, s.floor_texture, 8);
  std::memcpy(sector.ceiling_texture, s.ceiling_texture, 8);
  sector.light = s.light;
  sector.special = s.special;
  sector.tag = s.tag;
  return sector;
}

std::vector<LineDef> doom_linedefs(const Level& level) {
  std::vector<LineDef> records;
  records.reserve(level.lines.size());
  for (const MapLine& line : level.lines) records.push_back(doom_record(line));
  return records;
}

std::vector<Vertex> doom_vertexes(const Level& level) {
  std::vector<Vertex> records;
  records.reserve(level.vertices.size());
  for (const MapVertex& vertex : level.vertices) records.push_back(doom_record(vertex));
  return records;
}

void doom_decode_lump(Level& level, const std::string& name, std::span<const uint8_t> bytes) {
  if (name == kLumpNames[kPosThings]) return decode_into<Thing>(level.things, bytes);
  if (name == kLumpNames[kPosLinedefs]) return decode_into<LineDef>(level.lines, bytes);
  if (name == kLumpNames[kPosSidedefs]) return decode_into<SideDef>(level.sides, bytes);
  if (name == kLumpNames[kPosVertexes]) return decode_into<Vertex>(level.vertices, bytes);
  if (name == kLumpNames[kPosSectors]) return decode_into<Sector>(level.sectors, bytes);
  for (NamedLump& lump : level.lumps) {
    if (lump.name == name) {
      lump.bytes.assign(bytes.begin(), bytes.end());
      return;
    }
  }
  level.lumps.push_back(NamedLump{name, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

Level doom_decode(std::string name, const std::vector<NamedLump>& lumps) {
  Level level;
  level.name = std::move(name);
  level.format = LevelFormat::kDoom;
  for (const NamedLump& lump : lumps) doom_decode_lump(level, lump.name, lump.bytes);
  return level;
}

std::vector<NamedLump> doom_encode(const Level& level) {
  std::vector<NamedLump> lumps;
  for (int32_t position = kPosThings; position <= kPosBlockmap; ++position) {
    const std::string name = kLumpNames[position];
    switch (position) {
      case kPosThings: lumps.push_back({name, encode_from(level.things)}); break;
      case kPosLinedefs: lumps.push_back({name, encode_from(level.lines)}); break;
      case kPosSidedefs: lumps.push_back({name, encode_from(level.sides)}); break;
      case kPosVertexes: lumps.push_back({name, encode_from(level.vertices)}); break;
      case kPosSectors: lumps.push_back({name, encode_from(level.sectors)}); break;
      default:
        if (const NamedLump* carried = level_lump(level, name)) lumps.push_back(*carried);
        break;
    }
  }
  for (const NamedLump& lump : level.lumps) {
    if (wad_lump_position(lump.name) == 0) lumps.push_back(lump);
  }
  return lumps;
}

BuildInput doom_build_input(const Level& level) {
  BuildInput input;
  input.vertices.reserve(level.vertices.size());
  for (const MapVertex& v : level.vertices) input.vertices.push_back(BuildVertex{v.x, v.y});
  input.lines.reserve(level.lines.size());
  for (const MapLine& l : level.lines) input.lines.push_back(BuildLine{l.v1, l.v2, l.left_side != kNoSide});
  return input;
}

BuildInput doom_build_input(std::span<const LineDef> lines, std::span<const Vertex> vertices) {
  Level level;
  for (const LineDef& line : lines) level.lines.push_back(doom_model(line));
  for (const Vertex& vertex : vertices) level.vertices.push_back(doom_model(vertex));
  return doom_build_input(level);
}
