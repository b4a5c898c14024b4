// Readers: a level's lumps from a WAD file or a patch file, decoded from
// their little-endian bytes or their text without the program's own
// readers.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <tuple>

#include "validate.h"
#include "validate_check.h"

namespace {

// Positions of a level's lumps after its marker.
enum LumpPosition {
  // The same numbers are the section types in a patch file's headers, so validate_patch_level
  // switches on them; changing one here changes both readers.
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

// Built from single bytes, so it needs no alignment and gives the same value on a host of either
// byte order: the bytes 34 12 (hexadecimal) give 0x1234.
uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A lump's bytes within the image; none for a lump the level lacks.
struct LumpBytes {
  // Null marks an absent lump, while an empty lump that is present keeps a pointer with size 0;
  // read_gl relies on the difference to report a missing GL lump.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The whole records of a lump. The 16-bit fields at the given byte offsets
// are read little-endian; other bytes (names) are copied as they are.
template <class Record>
std::vector<Record> decode(const LumpBytes& bytes, const char* what, std::initializer_list<size_t> word_offsets,
                           LevelLumps* level) {
  // A trailing part of a record is a fault but does not stop the reading: 65 bytes of 30-byte
  // records are reported, then decoded as two records with the last 5 bytes left out.
  if (bytes.size % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size, sizeof(Record)));
  }
  std::vector<Record> records(bytes.size / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t* at = bytes.data + i * sizeof(Record);
    // The raw copy comes first so that the name bytes survive; the listed words are then
    // overwritten in host order. Working in a byte buffer avoids reading an unaligned record in
    // place.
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
  // The word by word conversion fits only a record made of 16-bit fields without padding; a record
  // with names or single bytes has to go through decode instead.
  static_assert(sizeof(Record) % 2 == 0);
  if (bytes.size % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        validate_fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size, sizeof(Record)));
  }
  std::vector<Record> records(bytes.size / sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    // The words are put in host order before they are copied over the record, so its fields read
    // correctly whatever the host's byte order.
    uint16_t words[sizeof(Record) / 2];
    for (size_t w = 0; w < sizeof(Record) / 2; ++w) words[w] = read_le16(bytes.data + i * sizeof(Record) + 2 * w);
    std::memcpy(&records[i], words, sizeof(Record));
  }
  return records;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A newline at the very end opens no further line, while an empty line between two others is
  // kept, so index + 1 is the line number that validate_patch_level prints in its errors.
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
  // Four digits are the most that fit in 16 bits. The whole token must be digits, so "0x1F" fails
  // at its x, and *value is left alone on failure.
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
    // For "1F" this gives 1 and then 1 * 16 + 15 = 31.
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

// Reads `count` hexadecimal fields after the record index.
bool hex_fields(const std::string& line, size_t count, uint16_t* fields) {
  std::istringstream in(line);
  long index = 0;
  // The index is decimal, unlike the fields after it, and is read just to step over it: a record's
  // place comes from its order in the section. Text after the last wanted field is ignored, which
  // lets THINGS and SIDEDEFS lines be read by their leading fields.
  if (!(in >> std::dec >> index)) return false;
  for (size_t i = 0; i < count; ++i) {
    std::string token;
    if (!(in >> token) || !hex_value(token, &fields[i])) return false;
  }
  return true;
}

template <class Record, size_t Fields, class Working>
bool parse_record(const std::string& line, std::vector<Working>* out, Working (*widen)(const Record&)) {
  // Ties the field count given by the caller to the record's size, so that the memcpy below fills
  // the record exactly.
  static_assert(sizeof(Record) == 2 * Fields);
  uint16_t fields[Fields];
  if (!hex_fields(line, Fields, fields)) return false;
  Record record;
  // The fields are host values already, so they are copied without the byte order step that
  // decode_words needs.
  std::memcpy(&record, fields, sizeof record);
  out->push_back(widen(record));
  return true;
}

// Leaves the vertex as it is; parse_record wants a widening function, and a vertex has the same
// form on disk and in the checks.
Vertex same_vertex(const Vertex& v) { return v; }

// Each on-disk record as its working record.
template <class Record, class Working>
std::vector<Working> widened(const std::vector<Record>& records, Working (*widen)(const Record&)) {
  std::vector<Working> out;
  out.reserve(records.size());
  // Order and count are kept, because other records name these by index.
  for (const Record& r : records) out.push_back(widen(r));
  return out;
}

// A SIDEDEFS line: its offsets, three names of eight characters that may
// hold spaces, and the sector, its last field.
bool parse_sidedef(const std::string& line, std::vector<SideDef>* out) {
  uint16_t offsets[2];
  if (!hex_fields(line, 2, offsets)) return false;
  // The names may hold spaces, so counting fields from the left would not find the sector; it is
  // taken from the end of the line, after the last blank.
  const size_t last = line.find_last_not_of(" \t");
  if (last == std::string::npos) return false;
  const size_t first = line.find_last_of(" \t", last);
  // The names stay zero: just the offsets and the sector are taken from the text.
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
  // This loop reports odd sizes and reads nothing; the two loops below then take the whole records
  // and stop before a partial one.
  for (const auto& [bytes, what, size] : {std::tuple{things, "THINGS", size_t{20}}, std::tuple{lines, "LINEDEFS", size_t{16}}}) {
    if (bytes.size % size != 0) {
      level->lump_faults.push_back(
          validate_fmt("%s: %zu bytes, not a whole number of %zu-byte Hexen records", what, bytes.size, size));
    }
  }
  for (size_t i = 0; i + 20 <= things.size; i += 20) {
    const uint8_t* p = things.data + i;
    // The position starts at byte 2, behind the id. things and thing_marks grow together, so one
    // index names the same thing in both, as validate_polyobjects expects.
    level->things.push_back(Vertex{static_cast<int16_t>(read_le16(p + 2)), static_cast<int16_t>(read_le16(p + 4))});
    level->thing_marks.push_back(
        ThingMark{static_cast<int16_t>(read_le16(p + 10)), static_cast<int16_t>(read_le16(p + 8))});
  }
  for (size_t i = 0; i + 16 <= lines.size; i += 16) {
    const uint8_t* p = lines.data + i;
    // The tag stays 0, since this record has none; its five argument bytes go to the line's mark
    // instead.
    LineDef l{};
    l.v1 = static_cast<int16_t>(read_le16(p));
    l.v2 = static_cast<int16_t>(read_le16(p + 2));
    l.flags = read_le16(p + 4);
    l.special = p[6];
    l.right_side = read_le16(p + 12);
    l.left_side = static_cast<int16_t>(read_le16(p + 14));
    level->linedefs.push_back(validate_line_of(l));
    // One mark is pushed for each linedef, so line_marks and linedefs share their indices. The
    // arguments are the bytes 7 to 11, between the special and the right side.
    LineMark mark;
    mark.special = p[6];
    std::memcpy(mark.args, p + 7, 5);
    level->line_marks.push_back(mark);
  }
}

// The bytes of extended nodes after their signature, read in order; a read
// past the end sets `truncated` and gives 0.
struct ExtendedReader {
  // A reference, so the bytes must outlive the reader.
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  bool truncated = false;
  uint32_t take(size_t n) {
    // at never passes the end, so the subtraction cannot wrap. Once truncated is set, later reads
    // give 0 too, which lets a caller read a whole record and test the flag once afterwards.
    if (truncated || bytes.size() - at < n) {
      truncated = true;
      return 0;
    }
    uint32_t v = 0;
    // The lowest byte comes first. n must be at most 4, or the shift would leave the 32 bits.
    for (size_t i = 0; i < n; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
    at += n;
    return v;
  }
};

// The most bytes a ZNOD stream may inflate to: far beyond any level's.
constexpr size_t kMostInflated = size_t{1} << 30;

// Inflates the zlib stream of a ZNOD lump. Returns false, with why, for a
// stream that is corrupt, cut short or larger than kMostInflated.
bool inflate_nodes(const uint8_t* data, size_t size, std::vector<uint8_t>* out, std::string* why) {
  // The zeroed struct matters: zlib reads its allocator fields in inflateInit, and null there
  // selects its own allocator.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    *why = "zlib could not start";
    return false;
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  // A first guess at the inflated size: 1000 bytes of input start with 4096 bytes of room, 5000
  // with 20000. The loop doubles it when it fills up.
  out->assign(std::max<size_t>(4 * size, 4096), 0);
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out->size()) {
      // Leaving here keeps the status short of Z_STREAM_END, so a stream that fills the limit
      // without ending is refused below.
      if (out->size() >= kMostInflated) break;
      out->resize(std::min(2 * out->size(), kMostInflated));
    }
    // Set again on each round, because the resize above may have moved the buffer; total_out is
    // the number of bytes already written.
    z.next_out = out->data() + z.total_out;
    z.avail_out = static_cast<uInt>(out->size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended inside the stream
    // Z_BUF_ERROR means no progress was possible and is not fatal in zlib; with input left, the
    // loop goes round again with whatever room it then has.
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  // Cuts the spare room off, so that the size of *out is the number of inflated bytes.
  // read_extended judges truncation and surplus bytes by that size.
  out->resize(z.total_out);
  inflateEnd(&z);
  if (status != Z_STREAM_END) {
    *why = status == Z_DATA_ERROR ? "its zlib stream is corrupt" : "its zlib stream ends before its end mark";
    return false;
  }
  return true;
}

// The binary angle of the direction (dx, dy), 65536 to the turn.
uint16_t binary_angle(double dx, double dy) {
  // atan2 gives at most half a turn either way, and the mask below wraps a negative one: (0, 1) is
  // 0.25 turns or 16384, while (0, -1) is -0.25 turns, -16384, which becomes 49152.
  const double turns = std::atan2(dy, dx) / (2.0 * std::numbers::pi);
  return static_cast<uint16_t>(static_cast<int64_t>(std::lround(turns * 65536.0)) & 0xFFFF);
}

// An index read as 32 bits unsigned, held signed: one past what a level can
// hold stays out of range.
int32_t index_of(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }

// Reads extended nodes (the bytes after XNOD, or ZNOD's inflated) into the
// working records the checks judge: split vertices rounded to the nearest
// unit behind the level's own, each subsector's first seg from the counts
// before it, and each seg's angle and offset (which the format leaves to
// the engine) worked out from its linedef. A lump cut short, or one whose
// counts do not agree (own vertices and VERTEXES, segs and the subsectors'
// counts), is a fault: its records are judged as far as they were read.
void read_extended(const std::vector<uint8_t>& body, LevelLumps* level) {
  ExtendedReader r{body};
  auto fault = [&](const std::string& text) { level->lump_faults.push_back("NODES: extended nodes " + text); };
  const uint32_t own = r.take(4);
  const uint32_t added = r.take(4);
  // Vertex indices count the level's own vertices first and the split ones behind them, so with a
  // wrong count they would name other vertices. Reading stops before any record is added.
  if (!r.truncated && own != level->vertices.size()) {
    return fault(validate_fmt("name %u own vertices, but VERTEXES holds %zu", own, level->vertices.size()));
  }
  std::vector<double> exact;  // x, y of every vertex, the split ones at their exact places
  for (const Vertex& v : level->vertices) exact.insert(exact.end(), {static_cast<double>(v.x), static_cast<double>(v.y)});
  // Pairs of x and y in 16.16 fixed point, indexed like level->vertices. A coordinate of -32768
  // becomes -2147483648, which still fits in 32 bits.
  std::vector<int32_t>& fixed = level->exact_vertices;
  for (const Vertex& v : level->vertices) fixed.insert(fixed.end(), {int32_t{v.x} * 65536, int32_t{v.y} * 65536});
  // Testing truncated in the loop ends it with the data, however large the count read from the
  // lump is. The other record loops below do the same.
  for (uint32_t k = 0; k < added && !r.truncated; ++k) {
    const int32_t fx = static_cast<int32_t>(r.take(4));
    const int32_t fy = static_cast<int32_t>(r.take(4));
    // Tested before anything is stored, so a vertex cut in half is left out of fixed, exact and
    // level->vertices alike and the three stay in step.
    if (r.truncated) break;
    const double x = fx / 65536.0;
    const double y = fy / 65536.0;
    fixed.insert(fixed.end(), {fx, fy});
    exact.insert(exact.end(), {x, y});
    // lround takes halves away from zero: 98304 is 1.5 and becomes 2, and -1.5 becomes -2. The
    // clamp is for values such as 32767.5, which would round to 32768, past the 16 bits.
    level->vertices.push_back(Vertex{static_cast<int16_t>(std::clamp<long>(std::lround(x), -32768, 32767)),
                                     static_cast<int16_t>(std::clamp<long>(std::lround(y), -32768, 32767))});
  }
  const uint32_t subsectors = r.take(4);
  // Held in 64 bits so that adding a 32-bit count cannot overflow before the limit is tested.
  int64_t first = 0;
  for (uint32_t k = 0; k < subsectors && !r.truncated; ++k) {
    const uint32_t count = r.take(4);
    if (first + count > INT32_MAX) return fault(validate_fmt("count more than %d segs by subsector %u", INT32_MAX, k));
    // The segs lie in the order of their subsectors, so the running sum is each one's first seg:
    // counts 3, 5 and 2 give firsts 0, 3 and 8.
    level->ssectors.push_back(CheckSubsector{static_cast<int32_t>(count), static_cast<int32_t>(first)});
    first += count;
  }
  const uint32_t segs = r.take(4);
  if (!r.truncated && segs != first) {
    return fault(validate_fmt("hold %u segs, but their subsectors count %lld", segs, static_cast<long long>(first)));
  }
  for (uint32_t k = 0; k < segs && !r.truncated; ++k) {
    const uint32_t v1 = r.take(4);
    const uint32_t v2 = r.take(4);
    const uint32_t linedef = r.take(2);
    const uint32_t side = r.take(1);
    // Angle and offset start as 0 and stay so when the linedef, the side or a vertex is out of
    // range; the seg is still kept, so that later indices do not shift.
    CheckSeg seg{index_of(v1), index_of(v2), 0, static_cast<int32_t>(linedef), static_cast<int16_t>(side), 0};
    if (linedef < level->linedefs.size() && side <= 1) {
      const CheckLine& line = level->linedefs[linedef];
      // A seg on side 1 runs against its linedef, so its direction and its offset are measured
      // from the line's second vertex.
      const size_t from = static_cast<size_t>(side == 0 ? line.v1 : line.v2);
      const size_t to = static_cast<size_t>(side == 0 ? line.v2 : line.v1);
      // The indices come from the lump and the linedefs unchecked, and level->vertices and exact
      // are read with them just below.
      if (from < level->vertices.size() && to < level->vertices.size() && v1 < level->vertices.size()) {
        const Vertex& a = level->vertices[from];
        const Vertex& b = level->vertices[to];
        // Measured to the exact split point, since the rounded vertex could change the result by a
        // unit. With a line from (0, 0) and a seg starting at (30, 40), the offset is 50.
        const double along = std::hypot(exact[2 * size_t{v1}] - a.x, exact[2 * size_t{v1} + 1] - a.y);
        seg.angle = binary_angle(b.x - a.x, b.y - a.y);
        // The fraction is dropped, so 50.9 gives 50. The step through a 64-bit integer makes the
        // wrap to 16 bits well defined for long lines.
        seg.offset = static_cast<int16_t>(static_cast<int64_t>(along) & 0xFFFF);
      }
    }
    level->segs.push_back(seg);
  }
  const uint32_t nodes = r.take(4);
  for (uint32_t k = 0; k < nodes && !r.truncated; ++k) {
    int16_t f[12];
    // In order: the partition's start and direction, then four words for the right box and four
    // for the left one.
    for (int16_t& v : f) v = static_cast<int16_t>(r.take(2));
    // The children are 32 bits wide here and are stored as read, without the moving of the leaf
    // bit that 16-bit nodes need.
    const uint32_t right = r.take(4);
    const uint32_t left = r.take(4);
    // Without this a node cut short would be stored with zeros for the fields that could not be
    // read.
    if (r.truncated) break;
    CheckNode node{f[0], f[1], f[2], f[3], {f[4], f[5], f[6], f[7]}, {f[8], f[9], f[10], f[11]}, right, left};
    level->nodes.push_back(node);
  }
  // The 4 stands for the signature, which the caller took off before passing the body.
  if (r.truncated) return fault(validate_fmt("end at byte %zu, inside their records", body.size() + 4));
  if (r.at != body.size()) return fault(validate_fmt("are followed by %zu more bytes", body.size() - r.at));
}

uint32_t read_le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// True when the GL marker `raw` belongs to the level `name`: GL_<name> for
// a name of up to five characters, else GL_LEVEL with a line LEVEL=<name>
// in its text.
bool gl_marker_names(const char raw[8], const std::string& name, const LumpBytes& text) {
  // Five characters are what the eight-byte lump name has left after GL_. E1M1 is compared as
  // GL_E1M1 and one zero byte, MAP01 as GL_MAP01, which fills all eight.
  if (name.size() <= 5) {
    char want[8] = {};
    std::memcpy(want, "GL_", 3);
    std::memcpy(want + 3, name.data(), name.size());
    if (std::memcmp(raw, want, 8) == 0) return true;
  }
  // A short name that failed the test above also comes here, so the GL_LEVEL form is accepted for
  // names of any length.
  if (std::memcmp(raw, "GL_LEVEL", 8) != 0) return false;
  const std::string body(reinterpret_cast<const char*>(text.data), text.size);
  for (const std::string& line : split_lines(body)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "LEVEL") continue;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    // The first LEVEL line decides; a later one is not looked at.
    return value == name;
  }
  return false;
}

// Reads GL_VERT, GL_SEGS, GL_SSECT and GL_NODES of version 2 or 5 into
// level->gl. A lump that is missing, or of a size no record fits, is a
// fault (its whole records are kept); a version this checker does not read
// leaves the GL nodes unjudged, with why.
void read_gl(const LumpBytes lumps[4], LevelLumps* level, size_t own_vertices) {
  GlNodes& gl = level->gl;
  // Passed in by the caller, because read_extended may already have added split vertices to
  // level->vertices, and GL indices do not count those.
  gl.own_vertices = own_vertices;
  const char* names[4] = {"GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES"};
  const LumpBytes& vert = lumps[0];
  // The size is tested first so that the magic is not read past the lump's end; an absent or empty
  // GL_VERT therefore lands here too.
  if (vert.size < 4 || std::memcmp(vert.data, "gNd", 3) != 0 || (vert.data[3] != '2' && vert.data[3] != '5')) {
    const std::string magic = vert.size >= 4 ? wadfile_printable(std::string(reinterpret_cast<const char*>(vert.data), 4).append(4, '\0').c_str()) : "";
    level->unchecked.push_back("its GL nodes (" + gl.marker + "): GL_VERT does not begin gNd2 or gNd5" +
                               (magic.empty() ? std::string() : " (it begins " + magic + ")") +
                               ", the versions this checker reads");
    // Emptied after the message above has used it, so that the level no longer names GL nodes to
    // judge.
    gl.marker.clear();
    return;
  }
  for (size_t k = 1; k < 4; ++k) {
    // Reading goes on after this fault: an absent lump has size 0, so it simply yields no records.
    if (lumps[k].data == nullptr) {
      level->lump_faults.push_back(validate_fmt("%s: missing after %s", names[k], gl.marker.c_str()));
    }
  }
  gl.version = vert.data[3] - '0';
  const bool v5 = gl.version == 5;
  // Gives the number of whole records of lump k and reports a remainder: 35 bytes of 16-byte segs
  // are a fault and count as 2.
  auto records = [&](size_t k, size_t size) {
    if (lumps[k].size % size != 0) {
      level->lump_faults.push_back(validate_fmt("%s: %zu bytes, not a whole number of %zu-byte version %d records",
                                                names[k], lumps[k].size, size, gl.version));
    }
    return lumps[k].size / size;
  };
  const uint8_t* p = vert.data + 4;
  const size_t vertex_count = (vert.size - 4) / 8;
  if ((vert.size - 4) % 8 != 0) {
    level->lump_faults.push_back(validate_fmt("GL_VERT: %zu bytes after its magic, not a whole number of 8-byte vertices", vert.size - 4));
  }
  for (size_t i = 0; i < vertex_count; ++i) {
    // x and y lie one after the other in one flat list, so vertex i is at 2 * i and 2 * i + 1, in
    // the lump's own 32-bit units.
    gl.vertices.push_back(static_cast<int32_t>(read_le32(p + 8 * i)));
    gl.vertices.push_back(static_cast<int32_t>(read_le32(p + 8 * i + 4)));
  }
  const int64_t own = static_cast<int64_t>(own_vertices);
  // The top bit of a reference marks a GL vertex, which is numbered behind the level's own: in
  // version 2 with 100 own vertices, 0x8003 gives 103, while 7 stays 7. The result is 64 bits wide
  // because a version 5 index plus the own count can pass 32 bits.
  auto vertex = [&](uint32_t ref) {
    const uint32_t gl_bit = v5 ? 0x80000000u : 0x8000u;
    return (ref & gl_bit) != 0 ? own + int64_t{ref & ~gl_bit} : int64_t{ref};
  };
  const size_t seg_size = v5 ? 16 : 10;
  const size_t segs = records(1, seg_size);
  for (size_t i = 0; i < segs; ++i) {
    const uint8_t* s = lumps[1].data + i * seg_size;
    GlSeg seg;
    if (v5) {
      seg.v1 = vertex(read_le32(s));
      seg.v2 = vertex(read_le32(s + 4));
      const uint16_t linedef = read_le16(s + 8);
      // 0xFFFF means that the seg lies on no linedef; -1 keeps it apart from every index the field
      // can hold.
      seg.linedef = linedef == 0xFFFF ? -1 : linedef;
      seg.side = read_le16(s + 10);
      const uint32_t partner = read_le32(s + 12);
      // Held in 64 bits, so large 32-bit values stay positive and cannot be taken for -1.
      seg.partner = partner == 0xFFFFFFFFu ? -1 : int64_t{partner};
    } else {
      seg.v1 = vertex(read_le16(s));
      seg.v2 = vertex(read_le16(s + 2));
      const uint16_t linedef = read_le16(s + 4);
      seg.linedef = linedef == 0xFFFF ? -1 : linedef;
      seg.side = read_le16(s + 6);
      const uint16_t partner = read_le16(s + 8);
      seg.partner = partner == 0xFFFF ? -1 : int64_t{partner};
    }
    gl.segs.push_back(seg);
  }
  const size_t subsector_size = v5 ? 8 : 4;
  const size_t subsectors = records(2, subsector_size);
  for (size_t i = 0; i < subsectors; ++i) {
    const uint8_t* s = lumps[2].data + i * subsector_size;
    // index_of caps the 32-bit values so that they do not turn negative in the signed fields; the
    // 16-bit ones of version 2 fit as they are.
    gl.subsectors.push_back(v5 ? CheckSubsector{index_of(read_le32(s)), index_of(read_le32(s + 4))}
                               : CheckSubsector{read_le16(s), read_le16(s + 2)});
  }
  const size_t node_size = v5 ? 32 : 28;
  const size_t nodes = records(3, node_size);
  for (size_t i = 0; i < nodes; ++i) {
    const uint8_t* n = lumps[3].data + i * node_size;
    // The first 24 bytes are alike in both versions; the width of the two children after them is
    // what makes a node 28 or 32 bytes long.
    int16_t f[12];
    for (size_t w = 0; w < 12; ++w) f[w] = static_cast<int16_t>(read_le16(n + 2 * w));
    uint32_t children[2];
    for (size_t c = 0; c < 2; ++c) {
      if (v5) {
        children[c] = read_le32(n + 24 + 4 * c);
      } else {
        const uint16_t child = read_le16(n + 24 + 2 * c);
        // Moves the subsector flag of a 16-bit child to the wide leaf bit, so that code walking
        // the tree tests one bit for both versions: 0x8005 becomes kCheckLeaf | 5.
        children[c] = (child & kSubsectorFlag) != 0 ? kCheckLeaf | (child & 0x7FFFu) : child;
      }
    }
    gl.nodes.push_back(
        CheckNode{f[0], f[1], f[2], f[3], {f[4], f[5], f[6], f[7]}, {f[8], f[9], f[10], f[11]}, children[0], children[1]});
  }
}

}  // namespace

// The record holds its vertex indices signed; the cast to unsigned keeps those from 32768 up
// positive, so a stored -1 is index 65535. A side of 0xFFFF means none and becomes -1, while 65534
// stays an index.
CheckLine validate_line_of(const LineDef& l) {
  auto side = [](uint16_t s) { return s == 0xFFFF ? int32_t{-1} : int32_t{s}; };
  return CheckLine{static_cast<uint16_t>(l.v1), static_cast<uint16_t>(l.v2), l.flags, l.special, l.tag,
                   side(l.right_side), side(static_cast<uint16_t>(l.left_side))};
}

// The braces refuse narrowing, so a working field too small for its on-disk value would not
// compile.
CheckSeg validate_seg_of(const Seg& s) { return CheckSeg{s.v1, s.v2, s.angle, s.linedef, s.side, s.offset}; }

CheckSubsector validate_subsector_of(const SSector& s) { return CheckSubsector{s.seg_count, s.first_seg}; }

CheckNode validate_node_of(const Node& n) {
  // The same move of the leaf flag as in read_gl, so normal, extended and GL nodes all share one
  // form of child.
  auto child = [](uint16_t c) { return (c & kSubsectorFlag) != 0 ? kCheckLeaf | (c & 0x7FFFu) : uint32_t{c}; };
  CheckNode out{n.x, n.y, n.dx, n.dy, {}, {}, child(n.right_child), child(n.left_child)};
  std::memcpy(out.right_box, n.right_box, sizeof out.right_box);
  std::memcpy(out.left_box, n.left_box, sizeof out.left_box);
  return out;
}

// False means the level is not judged, with the reason in *not_checked; faults in the lumps still
// return true and are kept in level->lump_faults. The order matters: GL lumps are located first,
// since they decide whether a level without normal nodes can be judged, VERTEXES is decoded before
// extended nodes add to it, and the GL nodes are read last.
bool validate_level_lumps(const std::vector<uint8_t>& image, const std::vector<WadEntry>& entries,
                          const WadLevelFound& found, LevelLumps* level, std::string* not_checked) {
  *level = LevelLumps{};
  level->name = wadfile_printable(entries[found.marker].raw_name);
  auto lump = [&](int position) {
    const int64_t at = found.shape.at[position];
    if (at < 0) return LumpBytes{};
    const WadEntry& entry = entries[static_cast<size_t>(at)];
    // A view into the image, not a copy. The entry's offset and size are used as they stand, so
    // the caller must pass entries that lie within the image.
    return LumpBytes{image.data() + entry.offset, static_cast<size_t>(entry.size)};
  };
  // GL nodes beside the normal ones: a GL_ marker after the level's lumps
  // (and its BEHAVIOR and SCRIPTS), followed by GL_VERT.
  std::string gl_marker;
  size_t end = found.shape.end;
  for (const char* after : {"BEHAVIOR", "SCRIPTS\0"}) {
    // Eight bytes are compared, as a lump name is padded with zeros to that length. Each name is
    // tried once and in this order, at the entry where the last match left off.
    if (end < entries.size() && std::memcmp(entries[end].raw_name, after, 8) == 0) ++end;
  }
  // Requiring GL_VERT right behind it keeps another lump whose name happens to begin with GL_ from
  // being taken for the marker.
  if (end + 1 < entries.size() && std::memcmp(entries[end].raw_name, "GL_", 3) == 0 &&
      std::memcmp(entries[end + 1].raw_name, "GL_VERT\0", 8) == 0) {
    gl_marker = wadfile_printable(entries[end].raw_name);
  }
  // The GL lumps are found now but read at the end, because their indices need the number of
  // vertices in VERTEXES.
  bool gl_pending = false;
  LumpBytes gl_read[4];
  auto entry_bytes = [&](size_t at) {
    return LumpBytes{image.data() + entries[at].offset, static_cast<size_t>(entries[at].size)};
  };
  const LumpBytes nodes = lump(kNodes);
  const bool extended = nodes.size >= 4 && (std::memcmp(nodes.data, "XNOD", 4) == 0 ||
                                            std::memcmp(nodes.data, "ZNOD", 4) == 0);
  // These formats are refused by name before anything is decoded; read as plain 28-byte nodes,
  // their bytes would give a flood of false faults.
  if (nodes.size >= 4) {
    for (const char* format : {"XGLN", "ZGLN", "XGL2", "ZGL2", "XGL3", "ZGL3"}) {
      if (std::memcmp(nodes.data, format, 4) != 0) continue;
      *not_checked = validate_fmt("its NODES hold extended nodes (%s), which this checker does not read", format);
      return false;
    }
  }
  // All three must be empty: a level with some of them filled is judged, so that what it lacks
  // shows up as faults.
  if (nodes.size == 0 && lump(kSsectors).size == 0 && lump(kSegs).size == 0) {
    if (gl_marker.empty()) {
      *not_checked = "not built: it has no SEGS, SSECTORS or NODES";
      return false;
    }
    // GL nodes alone are judged on their own, when of a version read here.
    const WadEntry& vert = entries[end + 1];
    // The magic is tested here, ahead of read_gl, because with no normal nodes an unread version
    // leaves nothing to judge and the whole level is given up. Beside normal nodes, read_gl just
    // notes it as unchecked.
    const bool known = vert.size >= 4 && (std::memcmp(image.data() + vert.offset, "gNd2", 4) == 0 ||
                                          std::memcmp(image.data() + vert.offset, "gNd5", 4) == 0);
    if (!known) {
      *not_checked = "its only nodes are GL nodes (" + gl_marker + "), of a version this checker does not read "
                     "(GL_VERT does not begin gNd2 or gNd5)";
      return false;
    }
    level->gl_only = true;
    level->unchecked.push_back("its GL nodes (" + gl_marker + ") against normal nodes, which it has none of: the "
                               "same tree, the normal segs covered, and the points the normal walk places, in their "
                               "GL subsectors and in their sectors");
  }
  if (!gl_marker.empty()) {
    level->gl.marker = gl_marker;
    // A marker for another level is recorded as a fault, and the GL lumps behind it are read all
    // the same.
    if (!gl_marker_names(entries[end].raw_name, level->name, entry_bytes(end))) {
      level->gl.marker_fault = (
          level->name.size() <= 5
              ? validate_fmt("%s: the GL marker after level %s names another level", gl_marker.c_str(), level->name.c_str())
              : validate_fmt("%s: the GL marker after level %s holds no line LEVEL=%s", gl_marker.c_str(),
                             level->name.c_str(), level->name.c_str()));
    }
    // GL_VERT, GL_SEGS, GL_SSECT and GL_NODES in that order; GL_PVS may follow.
    LumpBytes gl_lumps[4];
    const char* names[4] = {"GL_VERT\0", "GL_SEGS\0", "GL_SSECT", "GL_NODES"};
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = end + 1 + k;
      // The first name out of place ends the search. If GL_SSECT does not follow GL_SEGS, then
      // GL_SSECT and GL_NODES both stay null, and read_gl reports the two as missing.
      if (at < entries.size() && std::memcmp(entries[at].raw_name, names[k], 8) == 0) gl_lumps[k] = entry_bytes(at);
      else break;
    }
    gl_pending = true;
    for (size_t k = 0; k < 4; ++k) gl_read[k] = gl_lumps[k];
  }
  if (found.shape.kind == WadLevelShape::Kind::kHexen) {
    read_hexen_records(lump(kThings), lump(kLinedefs), level);
  } else {
    for (const Thing& thing : decode_words<Thing>(lump(kThings), "THINGS", level)) {
      level->things.push_back(Vertex{static_cast<int16_t>(thing.x), static_cast<int16_t>(thing.y)});
    }
    for (const LineDef& line : decode_words<LineDef>(lump(kLinedefs), "LINEDEFS", level)) {
      level->linedefs.push_back(validate_line_of(line));
    }
  }
  // The words are the two offsets and the sector; the 24 bytes between them are the three names,
  // which have no byte order.
  level->sidedefs = decode<SideDef>(lump(kSidedefs), "SIDEDEFS", {0, 2, 28}, level);
  level->vertices = decode_words<Vertex>(lump(kVertexes), "VERTEXES", level);
  // Taken before read_extended adds its split vertices, so it counts what VERTEXES itself holds.
  const size_t own_vertices = level->vertices.size();
  if (extended) {
    // SEGS and SSECTORS are empty beside extended nodes; what they would
    // hold is in NODES.
    if (lump(kSegs).size != 0 || lump(kSsectors).size != 0) {
      level->lump_faults.push_back("SEGS and SSECTORS: not empty beside extended nodes in NODES");
    }
    std::vector<uint8_t> body;
    std::string why;
    if (std::memcmp(nodes.data, "XNOD", 4) == 0) {
      body.assign(nodes.data + 4, nodes.data + nodes.size);
    } else if (!inflate_nodes(nodes.data + 4, nodes.size - 4, &body, &why)) {
      level->lump_faults.push_back("NODES: ZNOD, but " + why);
      body.clear();
    }
    // After a failed inflation nothing is read, which leaves the zlib fault as the one reported
    // instead of a second one about a body that ends too soon.
    if (why.empty()) read_extended(body, level);
    // The angles and offsets were worked out by read_extended, so comparing them with the linedefs
    // would test this reader and not the file.
    level->seg_fields = false;
    level->unchecked.push_back("its segs' angles and offsets, which extended nodes leave to the engine");
  } else {
    level->segs = widened(decode_words<Seg>(lump(kSegs), "SEGS", level), validate_seg_of);
    level->ssectors = widened(decode_words<SSector>(lump(kSsectors), "SSECTORS", level), validate_subsector_of);
    level->nodes = widened(decode_words<Node>(nodes, "NODES", level), validate_node_of);
  }
  // Just the number of whole records is kept; the sectors' contents are not decoded.
  level->sector_count = lump(kSectors).size / sizeof(Sector);
  level->blockmap = decode_words<uint16_t>(lump(kBlockmap), "BLOCKMAP", level);
  // GL vertex indices follow the level's own vertices (VERTEXES only).
  if (gl_pending) read_gl(gl_read, level, own_vertices);
  level->has_sides = true;
  level->has_blockmap = true;
  return true;
}

bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error) {
  *level = LevelLumps{};
  level->has_blockmap = false;
  // The text is a run of sections, each a header line, its records and a line starting with %. The
  // flag is true when the next line must be a header, as at the start and after each such line; a
  // blank line there is an error.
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
      // All four numbers must be present, though the version is not used further. Episode and
      // mission are kept for the level's name, so the last header decides it.
      if (std::sscanf(line.c_str(), " %d %d %d %lf", &episode, &mission, &type, &version) != 4) {
        *error = validate_fmt("line %zu: not a section header: %s", n + 1, line.c_str());
        return false;
      }
      header = false;
      // Set by the header and not by a record, so an empty SIDEDEFS section counts as present.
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
        // The position is all that is needed of a thing; the fields behind it on the line are not
        // looked at.
        ok = hex_fields(line, 2, position);
        if (ok) level->things.push_back(Vertex{static_cast<int16_t>(position[0]), static_cast<int16_t>(position[1])});
        break;
      }
      case kLinedefs:
        ok = parse_record<LineDef, 7>(line, &level->linedefs, validate_line_of);
        break;
      case kSidedefs:
        ok = parse_sidedef(line, &level->sidedefs);
        break;
      case kVertexes:
        ok = parse_record<Vertex, 2>(line, &level->vertices, same_vertex);
        break;
      case kSegs:
        ok = parse_record<Seg, 6>(line, &level->segs, validate_seg_of);
        break;
      case kSsectors:
        ok = parse_record<SSector, 2>(line, &level->ssectors, validate_subsector_of);
        break;
      case kNodes:
        ok = parse_record<Node, 14>(line, &level->nodes, validate_node_of);
        break;
      case kSectors:
        // Each line counts as one sector, whatever it holds.
        ++level->sector_count;
        break;
      default:
        // Sections of other types are passed over without looking at their lines.
        break;
    }
    if (!ok) {
      *error = validate_fmt("line %zu: a record of section %d lacks its fields: %s", n + 1, type, line.c_str());
      return false;
    }
  }
  // The headers count from 0: episode 0 and mission 0 give E1M1, which is also the name for an
  // empty text.
  level->name = validate_fmt("E%dM%d", episode + 1, mission + 1);
  return true;
}

// Gives the text of each section under its type, header line included and the % lines left out.
// Sections of the same type are joined in order, and carriage returns are gone, since the lines
// come from split_lines.
std::map<int, std::string> validate_patch_sections(const std::string& text) {
  std::map<int, std::string> sections;
  bool header = true;
  int type = -1;
  for (const std::string& line : split_lines(text)) {
    if (header) {
      int e = 0, m = 0;
      // A failed scan does not reach the type, which would then still be that of the section
      // before; -1 collects such text under a key of its own.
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
