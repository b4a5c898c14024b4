#include "formats/patch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "formats/doom.h"

namespace {

// Section types whose records the reader keeps; SEGS, SSECTORS and NODES
// are rebuilt.
bool section_stored(int32_t type) {
  return type == kPosThings || type == kPosLinedefs || type == kPosSidedefs || type == kPosVertexes ||
         type == kPosSectors;
}

bool section_known(int32_t type) { return type >= kPosThings && type <= kPosSectors; }

// Wrapping 32-bit addition: header numbers may be anything an int holds.
int32_t add_wrapping(int32_t value, int32_t delta) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
}

// White space as the C locale's isspace sees it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// ---------------------------------------------------------------------------
// Lines. The file is read the way fgets reads it into a 256-byte buffer: at
// most 255 bytes at a time, the newline kept, a longer line coming out as
// several. The text of a line ends at its first zero byte.

class LineReader {
 public:
  explicit LineReader(FileImage& input) {
    input.rewind();
    bytes_.resize(static_cast<size_t>(input.size()));
    bytes_.resize(input.read(bytes_.data(), bytes_.size()));
  }

  // Fills `line` with the next piece; false at the end of the file.
  bool next(char (&line)[256]) {
    if (pos_ >= bytes_.size()) return false;
    number_ = next_number_;
    size_t length = 0;
    while (length < 255 && pos_ < bytes_.size()) {
      const char c = static_cast<char>(bytes_[pos_++]);
      line[length++] = c;
      if (c == '\n') {
        ++next_number_;
        break;
      }
    }
    line[length] = '\0';
    return true;
  }

  // The number of the file's line (from 1) that the last piece is part of.
  int64_t number() const { return number_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  int64_t number_ = 0;
  int64_t next_number_ = 1;
};

// True when the text holds nothing but white space.
bool is_blank_line(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!is_blank(*text)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scanning one line with a read format, field by field. The result is the
// number of fields stored before the first one that cannot be read (the
// skipped index does not count), or -1 when nothing but white space is left
// where the first stored field should begin. Each numeric conversion is the
// C library's own, applied to one field at a time; a name is exactly the
// eight characters after the white space that precedes it.

class LineScan {
 public:
  explicit LineScan(const char* text) : at_(text) {}

  LineScan& skip_int() {
    if (!stopped_) {
      int used = -1;
      const int got = std::sscanf(at_, " %*d%n", &used);
      settle(got, used, false);
    }
    return *this;
  }
  LineScan& dec(int32_t* value) {
    if (!stopped_) {
      int v = 0, used = -1;
      const int got = std::sscanf(at_, " %d%n", &v, &used);
      if (settle(got, used, true)) *value = v;
    }
    return *this;
  }
  LineScan& dec3(int16_t* value) {
    if (!stopped_) {
      short v = 0;
      int used = -1;
      const int got = std::sscanf(at_, " %3hd%n", &v, &used);
      if (settle(got, used, true)) *value = v;
    }
    return *this;
  }
  LineScan& hex4(uint16_t* value) {
    if (!stopped_) {
      unsigned short v = 0;
      int used = -1;
      const int got = std::sscanf(at_, " %4hx%n", &v, &used);
      if (settle(got, used, true)) *value = v;
    }
    return *this;
  }
  LineScan& hex4(int16_t* value) {
    uint16_t bits = static_cast<uint16_t>(*value);
    hex4(&bits);
    *value = static_cast<int16_t>(bits);
    return *this;
  }
  LineScan& real(double* value) {
    if (!stopped_) {
      double v = 0;
      int used = -1;
      const int got = std::sscanf(at_, " %lf%n", &v, &used);
      if (settle(got, used, true)) *value = v;
    }
    return *this;
  }
  LineScan& name8(char* field) {
    if (stopped_) return *this;
    const char* p = at_;
    while (is_blank(*p)) ++p;
    size_t available = 0;
    while (available < 8 && p[available] != '\0') ++available;
    if (available < 8) {
      stop(true);  // the line ends before eight characters
      return *this;
    }
    std::memcpy(field, p, 8);
    at_ = p + 8;
    ++stored_;
    return *this;
  }

  int result() const { return stored_ == 0 && at_end_ ? -1 : stored_; }

 private:
  // Takes the outcome of one conversion; true when the field was read.
  bool settle(int got, int used, bool stores) {
    if (used < 0) {
      stop(got == EOF);
      return false;
    }
    at_ += used;
    if (stores) ++stored_;
    return true;
  }
  void stop(bool at_end) {
    stopped_ = true;
    at_end_ = at_end;
  }

  const char* at_;
  int stored_ = 0;
  bool stopped_ = false;
  bool at_end_ = false;  // the failing field found only white space
};

// ---------------------------------------------------------------------------
// One record line of each stored type; the result counts as in LineScan.

int scan_record(const char* line, Thing* r) {
  return LineScan(line).skip_int().hex4(&r->x).hex4(&r->y).dec3(&r->angle).hex4(&r->type).hex4(&r->flags).result();
}

int scan_record(const char* line, LineDef* r) {
  return LineScan(line)
      .skip_int()
      .hex4(&r->v1)
      .hex4(&r->v2)
      .hex4(&r->flags)
      .hex4(&r->special)
      .hex4(&r->tag)
      .hex4(&r->right_side)
      .hex4(&r->left_side)
      .result();
}

int scan_record(const char* line, SideDef* r) {
  return LineScan(line)
      .skip_int()
      .hex4(&r->x_offset)
      .hex4(&r->y_offset)
      .name8(r->upper_texture)
      .name8(r->lower_texture)
      .name8(r->middle_texture)
      .hex4(&r->sector)
      .result();
}

int scan_record(const char* line, Vertex* r) { return LineScan(line).skip_int().hex4(&r->x).hex4(&r->y).result(); }

int scan_record(const char* line, Sector* r) {
  return LineScan(line)
      .skip_int()
      .hex4(&r->floor_height)
      .hex4(&r->ceiling_height)
      .name8(r->floor_texture)
      .name8(r->ceiling_texture)
      .hex4(&r->light)
      .hex4(&r->special)
      .hex4(&r->tag)
      .result();
}

constexpr int kFieldsThing = 5;
constexpr int kFieldsLineDef = 7;
constexpr int kFieldsSideDef = 6;
constexpr int kFieldsVertex = 2;
constexpr int kFieldsSector = 7;

// ---------------------------------------------------------------------------
// Header lines and the state both passes share.

struct PassState {
  bool in_section = false;            // false: header state
  std::optional<int32_t> type;        // none until a header has given one
};

// The numbers the headers read so far hold: the file's, one less than the
// level's.
struct HeaderNumbers {
  int32_t episode = 0;
  int32_t mission = 0;
  double version = 0.0;
};

// Scans a line as a header in header state. Returns false when the line is
// ignored; otherwise the numbers read are in *numbers and the current type,
// and the pass is in section state. `fields` (when given) receives the
// scan's result: the numbers the line gave, -1 for a blank line.
bool take_header(const char* line, PassState* state, HeaderNumbers* numbers, int* fields = nullptr) {
  int32_t episode = numbers->episode;
  int32_t mission = numbers->mission;
  int32_t type = state->type.value_or(0);
  double version = numbers->version;
  const int got = LineScan(line).dec(&episode).dec(&mission).dec(&type).real(&version).result();
  if (fields != nullptr) *fields = got;
  if (got == 0) return false;
  if (got >= 1) numbers->episode = episode;
  if (got >= 2) numbers->mission = mission;
  if (got >= 3) state->type = type;
  if (got >= 4) numbers->version = version;
  state->in_section = true;
  return true;
}

// True when the level named by the request may be read: a request with a
// zero digit takes any level; the file's numbers are one less.
bool request_matches(int32_t episode, int32_t mission, const HeaderNumbers& numbers) {
  if (episode == 0 || mission == 0) return true;
  return int64_t{episode} == int64_t{numbers.episode} + 1 && int64_t{mission} == int64_t{numbers.mission} + 1;
}

// Counts the record lines of each stored type. Returns false as soon as an
// accepted header names another level than the one requested.
bool count_records(FileImage& input, int32_t episode, int32_t mission, HeaderNumbers* numbers,
                   int32_t (&counts)[kLevelEntries]) {
  LineReader lines(input);
  char line[256];
  PassState state;
  while (lines.next(line)) {
    if (!state.in_section) {
      if (take_header(line, &state, numbers) && !request_matches(episode, mission, *numbers)) return false;
      continue;
    }
    if (state.type && !section_known(*state.type)) continue;  // the rest of the file is ignored
    if (line[0] == '%') {
      state.in_section = false;
    } else if (state.type && section_stored(*state.type)) {
      ++counts[*state.type];
    }
  }
  return true;
}

enum class LineOutcome { kStored, kIgnored, kEndsSection };

// Scans a record line of a THINGS, LINEDEFS or VERTEXES section: a complete
// record is stored, a line that reads nothing (0) ends the section, and a
// partly readable line is passed over.
template <class Record, class Model>
LineOutcome parse_lenient(const char* line, int fields, std::vector<Model>& records) {
  Record record{};
  const int got = scan_record(line, &record);
  if (got == fields) {
    records.push_back(doom_model(record));
    return LineOutcome::kStored;
  }
  return got == 0 ? LineOutcome::kEndsSection : LineOutcome::kIgnored;
}

// Scans a record line of a SIDEDEFS or SECTORS section: anything short of a
// complete record ends the section.
template <class Record, class Model>
LineOutcome parse_strict(const char* line, int fields, std::vector<Model>& records) {
  Record record{};
  if (scan_record(line, &record) == fields) {
    records.push_back(doom_model(record));
    return LineOutcome::kStored;
  }
  return LineOutcome::kEndsSection;
}

LineOutcome parse_record_line(const char* line, int32_t type, Level& level) {
  switch (type) {
    case kPosThings: return parse_lenient<Thing>(line, kFieldsThing, level.things);
    case kPosLinedefs: return parse_lenient<LineDef>(line, kFieldsLineDef, level.lines);
    case kPosSidedefs: return parse_strict<SideDef>(line, kFieldsSideDef, level.sides);
    case kPosVertexes: return parse_lenient<Vertex>(line, kFieldsVertex, level.vertices);
    case kPosSectors: return parse_strict<Sector>(line, kFieldsSector, level.sectors);
    default: return line[0] == '%' ? LineOutcome::kEndsSection : LineOutcome::kIgnored;
  }
}

// True when the line reads as a whole record of some stored section type.
bool whole_record_of_any_type(const char* line) {
  Thing thing{};
  LineDef linedef{};
  SideDef sidedef{};
  Vertex vertex{};
  Sector sector{};
  return scan_record(line, &thing) == kFieldsThing || scan_record(line, &linedef) == kFieldsLineDef ||
         scan_record(line, &sidedef) == kFieldsSideDef || scan_record(line, &vertex) == kFieldsVertex ||
         scan_record(line, &sector) == kFieldsSector;
}

// The first part of the file that the reader passes over or cannot place
// where it belongs, which a rewrite would drop: a line that is neither a
// header nor a record, a record line that is not whole or that ends its
// section before its '%' line, a header without a section type after the
// first, whole records before any type is given, and anything after a header of
// a type that is none of 1 to 8 (the reader stops there). Blank lines, '%'
// lines between sections and the lines of the rebuilt sections (SEGS,
// SSECTORS, NODES) lose nothing, so a file this program wrote never has
// such a part.
class SkipWatch {
 public:
  void note(int64_t line, std::string why) {
    if (text_.empty()) text_ = "line " + std::to_string(line) + " " + std::move(why);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;  // empty while nothing is passed over
};

std::string section_name(int32_t type) { return kLumpNames[type]; }

// Stores every complete record line under its section's type, and tells
// `watch` what it passes over.
void parse_records(FileImage& input, HeaderNumbers* numbers, Level& level, SkipWatch& watch) {
  LineReader lines(input);
  char line[256];
  PassState state;
  bool headed = false;         // a header has given numbers
  int64_t unknown_header = 0;  // the line of the header whose type is none of 1 to 8
  while (lines.next(line)) {
    const bool blank = is_blank_line(line);
    if (!state.in_section) {
      int fields = 0;
      if (take_header(line, &state, numbers, &fields)) {
        if (headed && fields >= 1 && fields < 3) {
          watch.note(lines.number(), "is a section header without a section type, so the records after it would "
                                     "go on in the section before");
        }
        if (fields >= 1) headed = true;
        if (state.type && !section_known(*state.type)) unknown_header = lines.number();
      } else if (!blank && line[0] != '%') {
        watch.note(lines.number(), "is neither a section header nor a record of a section");
      }
      continue;
    }
    if (state.type && !section_known(*state.type)) {
      if (!blank) {
        watch.note(unknown_header, "gives section type " + std::to_string(*state.type) +
                                       ", which is none of 1 to 8, so every line after it would be lost");
      }
      continue;
    }
    // Before any type is known the section is passed over like a rebuilt one.
    const int32_t type = state.type.value_or(0);
    if (!state.type && whole_record_of_any_type(line)) {
      watch.note(lines.number(), "is a record before any header gives its section type");
    }
    const LineOutcome outcome = parse_record_line(line, type, level);
    if (section_stored(type) && !blank) {
      if (outcome == LineOutcome::kIgnored) {
        watch.note(lines.number(), "is not a whole " + section_name(type) + " record");
      } else if (outcome == LineOutcome::kEndsSection && line[0] != '%') {
        watch.note(lines.number(),
                   "is not a " + section_name(type) + " record, and the section would end there without its '%' line");
      }
    }
    if (outcome == LineOutcome::kEndsSection) state.in_section = false;
  }
}

// ---------------------------------------------------------------------------
// Writing.

unsigned hex16(uint16_t v) { return v; }
unsigned hex16(int16_t v) { return static_cast<uint16_t>(v); }

// A name up to its first zero byte, never more than its eight bytes.
struct NameText {
  explicit NameText(const char (&field)[8]) {
    std::memcpy(text, field, 8);
    text[8] = '\0';
  }
  char text[9];
};

void append_format(std::string* out, const char* format, ...) CONSOLE_FORMAT(2, 3);

void append_format(std::string* out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    out->append(line, static_cast<size_t>(length));
    return;
  }
  std::vector<char> wide(static_cast<size_t>(length) + 1);
  va_start(args, format);
  std::vsnprintf(wide.data(), wide.size(), format, args);
  va_end(args);
  out->append(wide.data(), static_cast<size_t>(length));
}

void append_record(std::string* out, int index, const Thing& r) {
  append_format(out, "%03d %04x %04x %03d %04x %02x\n", index, hex16(r.x), hex16(r.y), static_cast<int>(r.angle),
                hex16(r.type), hex16(r.flags));
}

void append_record(std::string* out, int index, const LineDef& r) {
  append_format(out, "%03d %04x %04x %04x %04x %04x %04x %04x\n", index, hex16(r.v1), hex16(r.v2), hex16(r.flags),
                hex16(r.special), hex16(r.tag), hex16(r.right_side), hex16(r.left_side));
}

void append_record(std::string* out, int index, const SideDef& r) {
  append_format(out, "%03d %04x %04x %-8.8s %-8.8s %-8.8s %03x\n", index, hex16(r.x_offset), hex16(r.y_offset),
                NameText(r.upper_texture).text, NameText(r.lower_texture).text, NameText(r.middle_texture).text,
                hex16(r.sector));
}

void append_record(std::string* out, int index, const Vertex& r) {
  append_format(out, "%03d %04x %04x\n", index, hex16(r.x), hex16(r.y));
}

void append_record(std::string* out, int index, const Seg& r) {
  append_format(out, "%03d %04x %04x %04x %04x %04x %04x\n", index, hex16(r.v1), hex16(r.v2), hex16(r.angle),
                hex16(r.linedef), hex16(r.side), hex16(r.offset));
}

void append_record(std::string* out, int index, const SSector& r) {
  append_format(out, "%03d %04x %04x\n", index, hex16(r.seg_count), hex16(r.first_seg));
}

void append_record(std::string* out, int index, const Node& r) {
  append_format(out, "%03d %04x %04x %04x %04x %04x %04x %04x %04x %04x %04x %04x %04x %04x %04x\n", index,
                hex16(r.x), hex16(r.y), hex16(r.dx), hex16(r.dy), hex16(r.right_box[0]), hex16(r.right_box[1]),
                hex16(r.right_box[2]), hex16(r.right_box[3]), hex16(r.left_box[0]), hex16(r.left_box[1]),
                hex16(r.left_box[2]), hex16(r.left_box[3]), hex16(r.right_child), hex16(r.left_child));
}

void append_record(std::string* out, int index, const Sector& r) {
  append_format(out, "%03d %04x %04x %-8.8s %-8.8s %04x %04x %04x\n", index, hex16(r.floor_height),
                hex16(r.ceiling_height), NameText(r.floor_texture).text, NameText(r.ceiling_texture).text,
                hex16(r.light), hex16(r.special), hex16(r.tag));
}

// Writes the model's records of one section, each as its Doom-format record.
template <class Model>
void append_records(std::string* out, const std::vector<Model>& records) {
  for (size_t i = 0; i < records.size(); ++i) append_record(out, static_cast<int>(i), doom_record(records[i]));
}

// Writes the records of a lump the level carries (a node builder's), if it
// carries one of the section's name.
template <class Record>
void append_lump(std::string* out, const Level& level, int32_t type) {
  const NamedLump* lump = level_lump(level, kLumpNames[type]);
  if (lump == nullptr) return;
  const std::vector<Record> records = doom_records<Record>(lump->bytes);
  for (size_t i = 0; i < records.size(); ++i) append_record(out, static_cast<int>(i), records[i]);
}

}  // namespace

bool patch_recognise(const FileImage& image, int32_t* episode, int32_t* mission) {
  // The text ends at the first zero byte, as a scan of the file's start sees it.
  std::string text(static_cast<size_t>(image.size()), '\0');
  text.resize(image.read_at(0, text.data(), text.size()));
  int first = 0;
  int second = 0;
  const int got = std::sscanf(text.c_str(), " %d %d %*d %*f", &first, &second);
  if (got >= 1) *episode = first;
  if (got >= 2) *mission = second;
  return got == 2;
}

void patch_new_level(LevelWorkspace& winfo, int32_t episode, int32_t mission, double patch_version) {
  winfo.release();
  winfo.header = {};
  winfo.level = 0;
  winfo.episode = episode;
  winfo.mission = mission;
  winfo.patch_version = patch_version;
}

bool patch_read(FileImage& input, int32_t episode, int32_t mission, LevelWorkspace& winfo, Level* level,
                PatchCounts* counts, std::string* skipped) {
  // Numbers that no header gives keep what the start of the file says.
  // While the headers are read they are the file's numbers; the level's
  // own are one more, added at the end. The parsing pass starts from the
  // numbers the counting pass left.
  HeaderNumbers numbers;
  patch_recognise(input, &numbers.episode, &numbers.mission);
  patch_new_level(winfo, numbers.episode, numbers.mission, 0.0);
  *level = Level{};

  PatchCounts counted;
  const bool matches = count_records(input, episode, mission, &numbers, counted.lines);
  if (counts != nullptr) *counts = counted;
  winfo.episode = numbers.episode;
  winfo.mission = numbers.mission;
  winfo.patch_version = numbers.version;
  if (!matches) return false;

  // Each type's records get the room its lines were counted for, once.
  level->things.reserve(static_cast<size_t>(counted.lines[kPosThings]));
  level->lines.reserve(static_cast<size_t>(counted.lines[kPosLinedefs]));
  level->sides.reserve(static_cast<size_t>(counted.lines[kPosSidedefs]));
  level->vertices.reserve(static_cast<size_t>(counted.lines[kPosVertexes]));
  level->sectors.reserve(static_cast<size_t>(counted.lines[kPosSectors]));
  SkipWatch watch;
  parse_records(input, &numbers, *level, watch);
  if (skipped != nullptr) *skipped = watch.take();

  winfo.episode = add_wrapping(numbers.episode, 1);
  winfo.mission = add_wrapping(numbers.mission, 1);
  winfo.patch_version = numbers.version;
  char name[32];
  std::snprintf(name, sizeof name, "E%dM%d", winfo.episode, winfo.mission);
  level->name = name;
  level->format = LevelFormat::kDoom;
  return true;
}

bool patch_write(const LevelWorkspace& winfo, const Level& level, FileImage& output) {
  if (winfo.level != 0 || !winfo.dir_out.empty()) return false;

  const int episode = add_wrapping(winfo.episode, -1);
  const int mission = add_wrapping(winfo.mission, -1);
  std::string text;
  for (int32_t type = kPosThings; type <= kPosSectors; ++type) {
    append_format(&text, type == kPosThings ? "%d %d %d %4.2lf\n" : "%%\n%d %d %d %4.2lf\n", episode, mission,
                  static_cast<int>(type), winfo.patch_version);
    switch (type) {
      case kPosThings: append_records(&text, level.things); break;
      case kPosLinedefs: append_records(&text, level.lines); break;
      case kPosSidedefs: append_records(&text, level.sides); break;
      case kPosVertexes: append_records(&text, level.vertices); break;
      case kPosSegs: append_lump<Seg>(&text, level, type); break;
      case kPosSsectors: append_lump<SSector>(&text, level, type); break;
      case kPosNodes: append_lump<Node>(&text, level, type); break;
      case kPosSectors: append_records(&text, level.sectors); break;
    }
  }
  output.write(text.data(), text.size());
  return true;
}
