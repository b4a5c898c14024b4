#include "wad/levels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "formats/doom.h"
#include "formats/hexen.h"
#include "wad/wad.h"

const char* const kLumpNames[kLevelEntries] = {"",         "THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                               "SSECTORS", "NODES",  "SECTORS",  "REJECT",   "BLOCKMAP"};

namespace {

// True when the eight name bytes are `text` and then zero bytes only.
bool name_is(const char (&name)[8], std::string_view text) {
  if (text.size() > sizeof name || std::memcmp(name, text.data(), text.size()) != 0) return false;
  return std::all_of(name + text.size(), name + sizeof name, [](char c) { return c == '\0'; });
}

// The position whose lump name the entry has, or 0.
int32_t entry_position(const char (&name)[8]) {
  for (int32_t j = kPosThings; j <= kPosBlockmap; ++j) {
    if (name_is(name, kLumpNames[j])) return j;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string entry_text(int64_t index, const std::string& name) {
  return "entry " + std::to_string(index) + " (" + name + ")";
}

// "1 byte", "2 bytes".
std::string bytes_text(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// "A", "A and B", "A, B and C".
std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

// Judges the marker at `marker`, as wad_shapes says.
WadShape judge(const std::vector<DirEntry>& dir, size_t marker) {
  WadShape shape;
  shape.marker = marker;
  shape.marker_name = wad_name_text(dir[marker].name);
  std::fill(std::begin(shape.at), std::end(shape.at), -1);
  shape.at[kPosMarker] = static_cast<int64_t>(marker);
  const size_t count = dir.size();
  if (marker + 1 < count && name_is(dir[marker + 1].name, "TEXTMAP")) {
    shape.kind = WadShape::Kind::kUdmf;
    return shape;
  }
  auto fault = [&shape, &dir](WadShape::Fault why, size_t entry) {
    shape.fault = why;
    shape.fault_entry = entry;
    shape.fault_name = wad_name_text(dir[entry].name);
    return shape;
  };
  int32_t last = kPosMarker;
  size_t j = marker + 1;
  for (; j < count && last < kPosBlockmap; ++j) {
    const int32_t position = entry_position(dir[j].name);
    if (position == 0) break;
    if (shape.at[position] >= 0) {
      shape.repeated = static_cast<size_t>(shape.at[position]);
      shape.repeated_name = wad_name_text(dir[shape.repeated].name);
      return fault(WadShape::Fault::kRepeats, j);
    }
    if (position < last) {
      shape.comes_after = last;
      return fault(WadShape::Fault::kOutOfOrder, j);
    }
    shape.at[position] = static_cast<int64_t>(j);
    last = position;
  }
  shape.end = j;
  if (last == kPosMarker) {
    if (j < count) return fault(WadShape::Fault::kNoLumpAfter, j);
    shape.fault = WadShape::Fault::kNothingAfter;
    return shape;
  }
  std::vector<std::string> missing;
  for (const int32_t required : {kPosThings, kPosLinedefs, kPosSidedefs, kPosVertexes, kPosSectors}) {
    if (shape.at[required] < 0) missing.push_back(kLumpNames[required]);
  }
  if (!missing.empty()) {
    shape.fault = WadShape::Fault::kLacks;
    shape.lacks = name_list(missing);
    return shape;
  }
  const bool hexen = j < count && name_is(dir[j].name, "BEHAVIOR");
  shape.kind = hexen ? WadShape::Kind::kHexen : WadShape::Kind::kLevel;
  if (hexen) {
    // A level followed by BEHAVIOR is never read as a Doom-format one: its
    // records are Hexen records, or it is not built.
    std::vector<std::string> wrong;
    for (const int32_t position : {kPosThings, kPosLinedefs}) {
      const int32_t size = dir[static_cast<size_t>(shape.at[position])].size;
      const int32_t record = hexen_record_size(kLumpNames[position]);
      if (size % record != 0) {
        wrong.push_back("its " + std::string(kLumpNames[position]) + " of " + bytes_text(size) +
                        " is no whole number of " + std::to_string(record) + "-byte records");
      }
    }
    if (!wrong.empty()) shape.refusal = name_list(wrong);
  }
  return shape;
}

// Bytes per record of the lump named `name` in a level of `format`.
int32_t record_size(LevelFormat format, std::string_view name) {
  return format == LevelFormat::kHexen ? hexen_record_size(name) : doom_record_size(name);
}

// Puts `values` into `v` so that value j lands at index at[j] of the
// result (ascending), the elements there before keeping their order: one
// move of each element behind the first place, however many are put in.
template <class T>
void insert_at(std::vector<T>& v, const std::vector<size_t>& at, std::vector<T> values) {
  size_t from = v.size();
  v.resize(v.size() + values.size());
  size_t to = v.size();
  for (size_t j = values.size(); j-- > 0;) {
    const size_t keep = to - (at[j] + 1);  // the elements that land above value j
    const auto begin = v.begin();
    std::move_backward(begin + static_cast<std::ptrdiff_t>(from - keep), begin + static_cast<std::ptrdiff_t>(from),
                       begin + static_cast<std::ptrdiff_t>(to));
    from -= keep;
    to -= keep;
    v[--to] = std::move(values[j]);
  }
}

// An entry for a lump the level lacks, or a lump of a new name: empty, or
// zero bytes of `size`, marked for the writer to write from memory. `place`
// is the input offset the writer lays it out from (an entry with no input
// data of its own): where the lump after it lies, so that in place it takes
// room just before that lump and pushes the rest up, as a lump that grew
// would.
struct NewEntry {
  size_t index;  // where it lands once every entry of its batch is in
  std::string name;
  int64_t place;
  int32_t size;
};

// Inserts the entries (ascending by index) into the workspace's directory,
// as if one by one in that order.
void insert_entries(LevelWorkspace& winfo, const std::vector<NewEntry>& entries) {
  if (entries.empty()) return;
  std::vector<size_t> at;
  std::vector<DirEntry> in;
  std::vector<DirEntry> out;
  std::vector<LumpData> data;
  for (const NewEntry& e : entries) {
    DirEntry entry{};
    entry.offset = static_cast<int32_t>(e.place);
    std::memcpy(entry.name, e.name.data(), std::min<size_t>(e.name.size(), sizeof entry.name));
    at.push_back(e.index);
    in.push_back(entry);
    entry.size = e.size;
    out.push_back(entry);
    data.emplace_back(std::vector<uint8_t>());  // `size` zeros
  }
  insert_at(winfo.dir_in, at, std::move(in));
  insert_at(winfo.dir_out, at, std::move(out));
  insert_at(winfo.lump_data, at, std::move(data));
  insert_at(winfo.lump_changed, at, std::vector<int32_t>(entries.size(), 1));
  insert_at(winfo.entry_count, at, std::vector<int32_t>(entries.size(), 0));
  for (const size_t index : at) {
    ++winfo.header.lump_count;
    winfo.moved(index, true);
    for (size_t& added : winfo.added) {
      if (added >= index) ++added;
    }
    winfo.added.insert(std::upper_bound(winfo.added.begin(), winfo.added.end(), index), index);
  }
}

// Gives the level every lump it lacks, at its place (`at`: the directory
// index of each position's lump in winfo's directory, -1 where missing;
// `end`: the entry after its lumps). Returns a note naming them, or an
// empty string when the level had all ten.
std::string insert_missing(LevelWorkspace& winfo, const int64_t (&at)[kLevelEntries], size_t end,
                           const std::string& file, const std::string& level, std::string* added_names) {
  const size_t marker = static_cast<size_t>(at[kPosMarker]);
  // The level's entries and the one after it, before anything moves.
  const size_t count = winfo.dir_in.size();
  const std::vector<DirEntry> level_entries(winfo.dir_in.begin() + static_cast<std::ptrdiff_t>(marker),
                                            winfo.dir_in.begin() + static_cast<std::ptrdiff_t>(std::min(end + 1, count)));
  auto dir = [&level_entries, marker](int64_t index) -> const DirEntry& {
    return level_entries[static_cast<size_t>(index) - marker];
  };
  std::vector<std::string> added;
  std::vector<NewEntry> entries;  // final indices: each lump at its position after the marker
  int32_t reject_bytes = -1;
  for (int32_t position = kPosThings; position <= kPosBlockmap; ++position) {
    if (at[position] >= 0) continue;
    // Where the lump after it lies in the input; after the file's last
    // entry, the end of the lump before it.
    int64_t place = -1;
    for (int32_t q = position + 1; q <= kPosBlockmap && place < 0; ++q) {
      if (at[q] >= 0) place = dir(at[q]).offset;
    }
    if (place < 0 && end < count) place = dir(static_cast<int64_t>(end)).offset;
    if (place < 0) {
      for (int32_t q = position - 1; q >= kPosThings && place < 0; --q) {
        if (at[q] >= 0) {
          const DirEntry& before = dir(at[q]);
          place = static_cast<int64_t>(before.offset) + before.size;
        }
      }
    }
    int32_t size = 0;
    if (position == kPosReject) {
      const int64_t sectors = dir(at[kPosSectors]).size / doom_record_size("SECTORS");
      if (sectors <= kRejectMostSectors) size = static_cast<int32_t>(lump_reject_size(sectors));
      reject_bytes = size;
    }
    entries.push_back({marker + static_cast<size_t>(position), kLumpNames[position], std::min<int64_t>(place, INT32_MAX),
                       size});
    added.push_back(kLumpNames[position]);
  }
  insert_entries(winfo, entries);
  if (added.empty()) return {};
  *added_names = name_list(added);
  std::string note = file + ": level " + level + " lacks " + name_list(added) + "; added";
  if (reject_bytes >= 0) note += " (REJECT zero-filled, " + bytes_text(reject_bytes) + ")";
  return note;
}

// Takes entry `index` out of the directory and the arrays beside it.
void erase_entry(LevelWorkspace& winfo, size_t index) {
  const auto at = static_cast<std::ptrdiff_t>(index);
  winfo.dir_in.erase(winfo.dir_in.begin() + at);
  winfo.dir_out.erase(winfo.dir_out.begin() + at);
  winfo.lump_data.erase(winfo.lump_data.begin() + at);
  winfo.lump_changed.erase(winfo.lump_changed.begin() + at);
  winfo.entry_count.erase(winfo.entry_count.begin() + at);
  --winfo.header.lump_count;
}

// Sets the lump at `index` to `bytes` followed by zeros up to `size` bytes
// (by default none), marked for the writer.
void set_lump(LevelWorkspace& winfo, size_t index, std::vector<uint8_t> bytes, int64_t size = -1) {
  if (size < 0) size = static_cast<int64_t>(bytes.size());
  const int32_t record = record_size(winfo.format, wad_name_text(winfo.dir_out[index].name));
  winfo.entry_count[index] = record > 0 ? static_cast<int32_t>(size / record) : 0;
  winfo.dir_out[index].size = static_cast<int32_t>(size);
  winfo.lump_data[index] = std::move(bytes);
  winfo.lump_changed[index] = 1;
}

// Gives the level in hand a zero-filled REJECT of the size its sectors need
// when the one it has is shorter (the engine would read past its end); a
// longer one is kept, as the engine reads only what it needs. Returns the
// note that says what was done, or an empty string.
std::string fix_reject(LevelWorkspace& winfo, const std::string& file, const std::string& level, bool* replaced) {
  const size_t at = static_cast<size_t>(winfo.level);
  const int64_t sectors = winfo.dir_out[at + kPosSectors].size / doom_record_size("SECTORS");
  const int64_t have = winfo.dir_out[at + kPosReject].size;
  const int64_t need = lump_reject_size(sectors);
  if (have >= need) return {};
  const std::string what = file + ": level " + level + ": its REJECT of " + bytes_text(have) + " is too short for " +
                           std::to_string(sectors) + " sectors";
  if (sectors > kRejectMostSectors) {
    return what + "; it is left as it is, as no 16-bit sector number names that many";
  }
  set_lump(winfo, at + kPosReject, {}, need);  // zeros, held as none
  *replaced = true;
  return what + "; replaced by a zero-filled one of " + bytes_text(need);
}

}  // namespace

int32_t wad_lump_position(std::string_view name) {
  for (int32_t j = kPosThings; j <= kPosBlockmap; ++j) {
    if (name == kLumpNames[j]) return j;
  }
  return 0;
}

bool wad_marker(const char (&name)[8], std::string* text, int32_t* episode, int32_t* mission) {
  auto zero_from = [&name](size_t k) { return std::all_of(name + k, name + sizeof name, [](char c) { return c == '\0'; }); };
  int32_t e = 0;
  int32_t m = 0;
  size_t length = 0;
  if (name[0] == 'E' && is_digit(name[1]) && name[2] == 'M' && is_digit(name[3]) && zero_from(4)) {
    e = name[1] - '0';
    m = name[3] - '0';
    length = 4;
  } else if (std::memcmp(name, "MAP", 3) == 0 && is_digit(name[3]) && is_digit(name[4]) && zero_from(5)) {
    m = (name[3] - '0') * 10 + (name[4] - '0');
    if (m == 0) return false;  // the maps count from MAP01
    length = 5;
  } else {
    return false;
  }
  if (text != nullptr) text->assign(name, length);
  if (episode != nullptr) *episode = e;
  if (mission != nullptr) *mission = m;
  return true;
}

std::vector<WadShape> wad_shapes(const std::vector<DirEntry>& dir, std::string_view requested) {
  std::vector<WadShape> shapes;
  const bool any_level = requested.empty() || requested == "E0M0";
  std::string name;
  int32_t episode = 0;
  int32_t mission = 0;
  for (size_t i = 0; i < dir.size(); ++i) {
    const bool standard = wad_marker(dir[i].name, &name, &episode, &mission);
    if (!standard) {
      // Any other name begins a level only where a level's lumps follow
      // it; an empty name and a level lump's own name never do.
      if (dir[i].name[0] == '\0' || entry_position(dir[i].name) != 0) continue;
      name = wad_name_bytes(dir[i].name);
      episode = 0;
      mission = 0;
    }
    if (!any_level && name != requested) continue;
    WadShape shape = judge(dir, i);
    if (!standard && shape.kind == WadShape::Kind::kNotALevel) continue;  // an ordinary lump
    shape.name = standard ? name : wad_name_escaped(dir[i].name);
    shape.episode = episode;
    shape.mission = mission;
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

LevelFormat wad_shape_format(const WadShape& shape) {
  return shape.kind == WadShape::Kind::kHexen ? LevelFormat::kHexen : LevelFormat::kDoom;
}

std::string wad_shape_warning(const WadShape& shape, const std::string& file, int64_t shift) {
  if (shape.kind == WadShape::Kind::kUdmf) {
    return file + ": level " + shape.name +
           " is in the UDMF format (TEXTMAP follows its marker), which this program does not build; it is left as it is";
  }
  if (!shape.refusal.empty()) {
    return file + ": level " + shape.name + " is in the Hexen format (BEHAVIOR follows its lumps), but " +
           shape.refusal + "; it is left as it is";
  }
  auto entry = [shift](size_t index, const std::string& name) {
    return entry_text(static_cast<int64_t>(index) + shift, name);
  };
  std::string reason;
  switch (shape.fault) {
    case WadShape::Fault::kNoLumpAfter:
      reason = "the entry after it, " + entry(shape.fault_entry, shape.fault_name) + ", is no level lump";
      break;
    case WadShape::Fault::kNothingAfter:
      reason = "no entry follows it";
      break;
    case WadShape::Fault::kRepeats:
      reason = entry(shape.fault_entry, shape.fault_name) + " repeats its " + entry(shape.repeated, shape.repeated_name);
      break;
    case WadShape::Fault::kOutOfOrder:
      reason = entry(shape.fault_entry, shape.fault_name) + " comes after its " + kLumpNames[shape.comes_after] +
               ", out of the order THINGS, LINEDEFS, SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES, SECTORS, REJECT, "
               "BLOCKMAP";
      break;
    case WadShape::Fault::kLacks:
      reason = "it lacks " + shape.lacks + "; a level has at least THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS";
      break;
    case WadShape::Fault::kNone:
      break;
  }
  return file + ": " + entry(shape.marker, shape.marker_name) + " is not a level: " + reason;
}

std::vector<std::string> wad_level_take(LevelWorkspace& winfo, const WadShape& shape, int64_t shift,
                                        const std::string& file, LevelTaken* taken) {
  LevelTaken unused;
  LevelTaken& done = taken != nullptr ? *taken : unused;
  done = LevelTaken{};
  int64_t at[kLevelEntries];
  for (int32_t j = 0; j < kLevelEntries; ++j) at[j] = shape.at[j] < 0 ? -1 : shape.at[j] + shift;
  const size_t marker = static_cast<size_t>(at[kPosMarker]);
  const size_t end = static_cast<size_t>(static_cast<int64_t>(shape.end) + shift);
  // The offsets of the level's entries and of the one after it, as the
  // levels written before left them.
  winfo.settle(end + 1);
  winfo.added.clear();
  winfo.dropped.clear();
  winfo.dropped_count = 0;
  winfo.gl_end = 0;
  std::vector<std::string> notes;
  std::string note = insert_missing(winfo, at, end, file, shape.name, &done.added);
  if (!note.empty()) notes.push_back(std::move(note));
  winfo.level = static_cast<int32_t>(marker);
  winfo.level_end = end + winfo.added.size();
  winfo.episode = shape.episode;
  winfo.mission = shape.mission;
  winfo.format = wad_shape_format(shape);
  note = fix_reject(winfo, file, shape.name, &done.reject_replaced);
  if (!note.empty()) notes.push_back(std::move(note));
  // The marker's count is its size, as of a lump of bytes.
  winfo.entry_count[marker] = winfo.dir_out[marker].size;
  for (size_t e = marker + 1; e < winfo.level_end; ++e) {
    const int32_t record = record_size(winfo.format, wad_name_text(winfo.dir_out[e].name));
    winfo.entry_count[e] = record > 0 ? winfo.dir_out[e].size / record : 0;
  }
  return notes;
}

void wad_level_drop(LevelWorkspace& winfo) {
  // Only the level in hand's entries changed; without one, any may have.
  size_t first = 0;
  size_t last = winfo.dir_out.size();
  if (winfo.level >= 0) {
    first = static_cast<size_t>(winfo.level);
    last = std::min(winfo.changes_end(), last) - std::min(winfo.changes_end(), winfo.added.size());
  }
  for (size_t k = winfo.added.size(); k-- > 0;) {
    winfo.moved(winfo.added[k], false);
    erase_entry(winfo, winfo.added[k]);
  }
  winfo.added.clear();
  // The entries it took out come back where they were (the directory
  // before the pass, now that the ones it was given are gone).
  for (auto& [index, entry] : winfo.dropped) {
    const auto at = static_cast<std::ptrdiff_t>(index);
    winfo.dir_in.insert(winfo.dir_in.begin() + at, entry);
    winfo.dir_out.insert(winfo.dir_out.begin() + at, entry);
    winfo.lump_data.insert(winfo.lump_data.begin() + at, LumpData());
    winfo.lump_changed.insert(winfo.lump_changed.begin() + at, 0);
    winfo.entry_count.insert(winfo.entry_count.begin() + at, 0);
    ++winfo.header.lump_count;
    winfo.moved(index, true);
    last = index <= last ? last + 1 : index + 1;
  }
  winfo.dropped.clear();
  winfo.dropped_count = 0;
  for (size_t i = first; i < last; ++i) {
    winfo.dir_out[i] = winfo.dir_in[i];
    winfo.lump_data[i].reset();
    winfo.lump_changed[i] = 0;
    winfo.entry_count[i] = 0;
  }
  winfo.level_end = winfo.level >= 0 ? static_cast<size_t>(winfo.level) + 1 : 0;
  winfo.gl_end = 0;
}

int64_t wad_level_lump(const LevelWorkspace& winfo, std::string_view name) {
  if (winfo.level < 0) return -1;
  for (size_t e = static_cast<size_t>(winfo.level) + 1; e < winfo.level_end && e < winfo.dir_out.size(); ++e) {
    if (name_is(winfo.dir_out[e].name, name)) return static_cast<int64_t>(e);
  }
  return -1;
}

const std::vector<uint8_t>& wad_load(LevelWorkspace& winfo, const FileImage& image, size_t index) {
  LumpData& lump = winfo.lump_data[index];
  if (!lump) {
    const DirEntry& entry = winfo.dir_in[index];
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(entry.size, 0)));
    image.read_at(entry.offset, bytes.data(), bytes.size());
    lump = std::move(bytes);
  }
  return *lump;
}

void wad_install(LevelWorkspace& winfo, NamedLump lump) {
  if (winfo.level < 0 || winfo.level_end > winfo.dir_in.size()) return;  // no level in hand
  int64_t index = wad_level_lump(winfo, lump.name);
  if (index < 0) {
    // A lump of a name the level does not have follows its last lump; in
    // place it takes room where the entry after the level lies.
    const size_t at = winfo.level_end;
    const int64_t place = at < winfo.dir_in.size() ? winfo.dir_in[at].offset
                                                   : static_cast<int64_t>(winfo.dir_in[at - 1].offset) +
                                                         winfo.dir_in[at - 1].size;
    insert_entries(winfo, {{at, lump.name, std::min<int64_t>(place, INT32_MAX), 0}});
    ++winfo.level_end;
    index = static_cast<int64_t>(at);
  }
  set_lump(winfo, static_cast<size_t>(index), std::move(lump.bytes));
}

namespace {

// Where a GL set follows the level in hand: after BEHAVIOR and SCRIPTS.
size_t gl_place(const LevelWorkspace& winfo) {
  size_t at = winfo.level_end;
  for (const char* after : {"BEHAVIOR", "SCRIPTS"}) {
    if (at < winfo.dir_out.size() && name_is(winfo.dir_out[at].name, after)) ++at;
  }
  return at;
}

// The input offset an entry inserted at `at` is laid out from: where the
// entry now there lies, or the end of the one before.
int64_t insert_place(const LevelWorkspace& winfo, size_t at) {
  const int64_t place = at < winfo.dir_in.size() ? winfo.dir_in[at].offset
                                                 : static_cast<int64_t>(winfo.dir_in[at - 1].offset) +
                                                       winfo.dir_in[at - 1].size;
  return std::min<int64_t>(place, INT32_MAX);
}

}  // namespace

int64_t wad_level_gl_marker(const LevelWorkspace& winfo, std::string_view marker) {
  if (winfo.level < 0 || winfo.level_end > winfo.dir_out.size()) return -1;
  const size_t at = gl_place(winfo);
  return at < winfo.dir_out.size() && name_is(winfo.dir_out[at].name, marker) ? static_cast<int64_t>(at) : -1;
}

namespace {

// The lumps a GL set holds after its marker.
bool is_gl_lump(const char (&name)[8]) {
  for (const char* gl : {"GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES", "GL_PVS"}) {
    if (name_is(name, gl)) return true;
  }
  return false;
}

// Takes the entries [from, to) of the level in hand's pass out of the
// directory, keeping what the directory before the pass held there.
void drop_entries(LevelWorkspace& winfo, size_t from, size_t to) {
  winfo.settle(SIZE_MAX);  // every offset up to date, the dropped ones too
  std::vector<std::pair<size_t, DirEntry>> taken;
  for (size_t i = from; i < to; ++i) {
    // Its index before the pass: less the entries given below it, plus
    // the ones taken out below it.
    size_t before = i - static_cast<size_t>(std::lower_bound(winfo.added.begin(), winfo.added.end(), i) -
                                            winfo.added.begin());
    for (const auto& [index, entry] : winfo.dropped) {
      if (index <= before) ++before;
    }
    taken.emplace_back(before, winfo.dir_in[i]);
  }
  for (size_t i = to; i-- > from;) {
    erase_entry(winfo, i);
    winfo.moved(i, false);
    for (size_t& added : winfo.added) {
      if (added > i) --added;
    }
  }
  for (auto& one : taken) {
    winfo.dropped.insert(std::upper_bound(winfo.dropped.begin(), winfo.dropped.end(), one,
                                          [](const auto& a, const auto& b) { return a.first < b.first; }),
                         one);
  }
  winfo.dropped_count += to - from;
}

}  // namespace

void wad_install_gl(LevelWorkspace& winfo, std::vector<NamedLump> lumps) {
  if (winfo.level < 0 || winfo.level_end > winfo.dir_in.size() || lumps.empty()) return;
  size_t at = gl_place(winfo);
  // The old set of the same marker: the marker and the run of GL lumps
  // right after it, in whatever order and number. Its entries take the new
  // set in its own order, those beyond it go and the lumps it lacks are
  // added, so that no stale GL lump stays beside the new ones. A GL lump
  // after another lump belongs to no set of this level and stays.
  size_t old_end = at;
  if (wad_level_gl_marker(winfo, lumps.front().name) >= 0) {
    old_end = at + 1;
    while (old_end < winfo.dir_out.size() && is_gl_lump(winfo.dir_out[old_end].name)) ++old_end;
  }
  if (old_end - at > lumps.size()) {
    drop_entries(winfo, at + lumps.size(), old_end);
    old_end = at + lumps.size();
  }
  for (size_t k = 0; k < lumps.size(); ++k, ++at) {
    if (at < old_end) {
      char (&name)[8] = winfo.dir_out[at].name;
      if (!name_is(name, lumps[k].name)) {
        std::memset(name, 0, sizeof name);
        std::memcpy(name, lumps[k].name.data(), std::min(lumps[k].name.size(), sizeof name));
      }
    } else {
      insert_entries(winfo, {{at, lumps[k].name, insert_place(winfo, at), 0}});
    }
    set_lump(winfo, at, std::move(lumps[k].bytes));
  }
  winfo.gl_end = at;
}
