// The report and the order in which one level's checks run.
#include "validate.h"

#include <cstring>

#include "validate_check.h"

namespace {

using Kinds = std::map<std::string, FaultKind, std::less<>>;

int64_t total(const Kinds& kinds) {
  int64_t n = 0;
  for (const auto& [kind, f] : kinds) n += f.count;
  return n;
}

// Looks the kind up with find, since the map is const and a kind that was never recorded has no
// entry; it then counts as 0.
int64_t count_of(const Kinds& kinds, const std::string& kind) {
  const auto it = kinds.find(kind);
  return it == kinds.end() ? 0 : it->second.count;
}

// "1 fault", "2 faults".
std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Gives an empty string for a grid that was not walked, so summary_line can append the result
// without a test. A walked one reads like "; integer grid: 1200 points at step 8".
std::string grid_text(const char* what, const GridReport& grid) {
  if (grid.step == 0) return {};
  return std::string("; ") + what + ": " + counted(grid.points, "point", "points") + " at step " +
         std::to_string(grid.step);
}

std::string summary_line(const LevelReport& report) {
  if (!report.checked()) return report.name + ": not checked: " + report.not_checked;
  // "ok" means no faults; notes and unjudged parts do not change it, so a level can read "E1M1:
  // ok, 2 notes" and still list parts not checked below.
  std::string text =
      report.name + ": " + (report.faults.empty() ? "ok" : counted(report.fault_count(), "fault", "faults"));
  if (!report.notes.empty()) text += ", " + counted(report.note_count(), "note", "notes");
  text += grid_text("half-unit grid", report.half_grid);
  text += grid_text("integer grid", report.integer_grid);
  // The things are told along with the half-unit grid: when that grid was not walked, their count
  // is left out too.
  if (report.half_grid.step > 0) {
    text += "; things: " + std::to_string(report.things_judged) + " of " + std::to_string(report.things) + " judged";
  }
  if (report.gl_version > 0) {
    text += "; GL nodes version " + std::to_string(report.gl_version) + ": " +
            counted(report.gl_points, "grid point", "grid points") + " in their subsectors";
  }
  if (report.hexen) {
    text += "; polyobjects: " + std::to_string(report.polyobjects_whole) + " of " + std::to_string(report.polyobjects) +
            " whole";
  }
  return text;
}

// Merges the faults, or with `notes` the notes, of all levels. The limit on examples holds per
// kind across the levels, not per level: with 3 allowed, a first level holding 2 and a second
// holding 3 give both of the first's and one of the second's. A level's own report has already
// dropped the examples past its limit, so a larger number here cannot bring them back.
std::map<std::string, FaultKind> by_kind(const std::vector<LevelReport>& levels, bool notes, size_t examples) {
  std::map<std::string, FaultKind> kinds;
  for (const LevelReport& level : levels) {
    for (const auto& [kind, f] : notes ? level.notes : level.faults) {
      FaultKind& k = kinds[kind];
      // The count grows even when the examples are full, so the totals stay exact.
      k.count += f.count;
      for (const std::string& e : f.examples) {
        if (k.examples.size() < examples) k.examples.push_back(level.name + ": " + e);
      }
    }
  }
  return kinds;
}

}  // namespace

int64_t LevelReport::fault_count() const { return total(faults); }
int64_t LevelReport::note_count() const { return total(notes); }
int64_t LevelReport::faults_of(const std::string& kind) const { return count_of(faults, kind); }
int64_t LevelReport::notes_of(const std::string& kind) const { return count_of(notes, kind); }

std::string LevelReport::text() const {
  std::string text = summary_line(*this) + "\n";
  for (const std::string& part : unchecked) text += "  not checked: " + part + "\n";
  for (const auto& [kind, fault] : faults) {
    text += "  " + kind + ": " + std::to_string(fault.count) + "\n";
    for (const std::string& example : fault.examples) text += "    " + example + "\n";
  }
  for (const auto& [kind, note] : notes) {
    text += "  note, " + kind + ": " + std::to_string(note.count) + "\n";
    for (const std::string& example : note.examples) text += "    " + example + "\n";
  }
  return text;
}

int64_t ValidateReport::fault_count() const {
  // An unreadable file has no level to carry a fault, so the error itself counts as one; that
  // makes exit_status return 1 and the last line of the text say "1 fault".
  int64_t n = error.empty() ? 0 : 1;
  for (const LevelReport& level : levels) n += level.fault_count();
  return n;
}

int64_t ValidateReport::note_count() const {
  int64_t n = 0;
  for (const LevelReport& level : levels) n += level.note_count();
  return n;
}

int64_t ValidateReport::grid_points() const {
  int64_t n = 0;
  for (const LevelReport& level : levels) n += level.grid_points();
  return n;
}

size_t ValidateReport::levels_checked() const {
  size_t n = 0;
  for (const LevelReport& level : levels) n += level.checked() ? 1 : 0;
  return n;
}

std::map<std::string, FaultKind> ValidateReport::faults_by_kind(size_t examples) const {
  return by_kind(levels, false, examples);
}

std::map<std::string, FaultKind> ValidateReport::notes_by_kind(size_t examples) const {
  return by_kind(levels, true, examples);
}

int ValidateReport::exit_status() const {
  // Faults are tested first, so an unjudged level cannot hide them: one level with a fault beside
  // one not checked gives 1, not 3.
  if (fault_count() > 0) return 1;
  if (levels.empty()) return 3;
  for (const LevelReport& level : levels) {
    if (!level.checked_in_full()) return 3;
  }
  return 0;
}

std::string ValidateReport::text() const {
  std::string text;
  if (!error.empty()) text += "error: " + error + "\n";
  for (const LevelReport& level : levels) text += level.text();
  for (const std::string& line : passed_over) text += line + "\n";
  if (error.empty() && levels.empty()) text += "no level in the file\n";
  // With a single level judged, the totals would repeat the lines just above. The 0 passed below
  // asks for counts without examples.
  if (levels_checked() > 1) {
    text += "all levels:\n";
    for (const auto& [kind, f] : faults_by_kind(0)) text += "  " + kind + ": " + std::to_string(f.count) + "\n";
    for (const auto& [kind, f] : notes_by_kind(0)) text += "  note, " + kind + ": " + std::to_string(f.count) + "\n";
  }
  // The verdict's line, last, for a script to read.
  const size_t checked = levels_checked();
  // Levels judged in part are also among `checked`. Three levels, one judged in full, one in part
  // and one not at all, give "2 levels checked (1 in part), 1 not checked".
  size_t in_part = 0;
  for (const LevelReport& level : levels) in_part += level.checked() && !level.unchecked.empty() ? 1 : 0;
  text += counted(static_cast<int64_t>(checked), "level", "levels") + " checked";
  if (in_part > 0) text += " (" + std::to_string(in_part) + " in part)";
  if (checked < levels.size()) text += ", " + std::to_string(levels.size() - checked) + " not checked";
  text += ": " + counted(fault_count(), "fault", "faults") + ", " + counted(note_count(), "note", "notes") + "\n";
  return text;
}

LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options) {
  LevelReport report;
  report.name = level.name;
  report.unchecked = level.unchecked;
  // The checks get `v` alone and reach the report through it, so `report` must stay alive and in
  // place until the last of them has run.
  ValidateLevel v(level, options, &report);
  // The reader found these before there was a report to hold them; adding them here makes them
  // count as faults like the rest.
  for (const std::string& fault : level.lump_faults) v.faults.add("lump size", fault);
  if (level.gl_only) {
    // GL nodes and no normal ones: what needs no normal tree.
    validate_indices(v);
    validate_blockmap(v);
    validate_gl(v);
    return report;
  }
  validate_indices(v);
  validate_tree(v);
  validate_seg_placement(v);
  validate_sides(v);
  validate_convexity(v);
  validate_boxes(v);
  validate_blockmap(v);
  validate_gl(v);
  validate_sector_grid(v);
  validate_builder_rules(v);
  if (level.hexen) validate_polyobjects(v);
  return report;
}

namespace {

// The entries a level's report depends on: two levels with the same ones
// get the same report.
std::vector<int64_t> level_key(const std::vector<WadEntry>& entries, const WadLevelFound& found) {
  // The key has a fixed length, 1 + 10 * 2 + 8 * 3 = 45 numbers, with -1 where an entry is absent,
  // so equal positions mean the same thing in any two keys. The marker is not part of it, so
  // levels of different names can match.
  std::vector<int64_t> key = {static_cast<int64_t>(found.shape.kind)};  // the format its records are read in
  for (int position = 1; position <= 10; ++position) {
    const int64_t at = found.shape.at[position];
    key.push_back(at < 0 ? -1 : entries[static_cast<size_t>(at)].offset);
    key.push_back(at < 0 ? -1 : entries[static_cast<size_t>(at)].size);
  }
  // The entries after it: BEHAVIOR, SCRIPTS, GL nodes, or none of them.
  for (size_t at = found.shape.end; at < found.shape.end + 8; ++at) {
    // Past the directory's end the key is filled with -1: with 100 entries and `end` at 97, three
    // entries are real and five are filler.
    key.push_back(at < entries.size() ? entries[at].offset : -1);
    key.push_back(at < entries.size() ? entries[at].size : -1);
    // Offset and size do not tell what an entry is called, and the GL_ prefix does matter, so it
    // is keyed as well.
    key.push_back(at < entries.size() ? int64_t{std::memcmp(entries[at].raw_name, "GL_", 3) == 0} : -1);
  }
  return key;
}

}  // namespace

ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options) {
  ValidateReport report;
  std::vector<WadEntry> entries;
  if (!wadfile_directory(image, &entries, &report.error)) return report;
  std::vector<std::array<char, 8>> names(entries.size());
  // A name of eight characters fills its field with no terminating zero, so the bytes are copied
  // by length, not as a string.
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(names[i].data(), entries[i].raw_name, 8);
  // Holds indices into report.levels rather than pointers, which would dangle when the vector
  // grows.
  std::map<std::vector<int64_t>, size_t> judged;  // the report of each set of lumps judged
  for (const WadLevelFound& found : wadfile_level_scan(names)) {
    const std::string name = wadfile_printable(entries[found.marker].raw_name);
    LevelReport level_report;
    level_report.name = name;
    // In this switch `continue` drops the found marker without a level report, while `break` goes
    // on to the push_back below.
    switch (found.shape.kind) {
      case WadLevelShape::Kind::kNone:
        continue;
      case WadLevelShape::Kind::kNotALevel:
        report.passed_over.push_back(name + ": passed over, not a level: " + found.shape.reason);
        continue;
      case WadLevelShape::Kind::kUdmf:
        level_report.not_checked = "in the UDMF format (TEXTMAP follows its marker), which this checker does not read";
        break;
      case WadLevelShape::Kind::kDoom:
      case WadLevelShape::Kind::kHexen: {
        const std::vector<int64_t> key = level_key(entries, found);
        const auto same = judged.find(key);
        if (same != judged.end()) {
          // The copy carries the earlier level's name, so the name is set again after it. Its
          // faults count once more in the totals: two markers on the same lumps with 2 faults add
          // up to 4.
          level_report = report.levels[same->second];
          level_report.name = name;
          break;
        }
        LevelLumps level;
        // On failure level_report keeps its name and receives the reason in not_checked. On
        // success it is replaced whole, and its name then comes from level.name.
        if (validate_level_lumps(image, entries, found, &level, &level_report.not_checked)) {
          level.name = name;
          level_report = validate_level(level, options);
        }
        // The size before the push_back below is the index this report will get, so nothing may be
        // pushed in between. Levels that could not be read are entered too, and a repeat gets the
        // same reason.
        judged.emplace(key, report.levels.size());
        break;
      }
    }
    report.levels.push_back(std::move(level_report));
  }
  return report;
}
ValidateReport validate_file(const std::vector<uint8_t>& bytes, const ValidateOptions& options) {
  // The size is tested first, so memcmp never reads past a shorter file. Whatever lacks the magic,
  // an empty file included, is tried as a patch.
  const bool is_wad =
      bytes.size() >= 4 && (std::memcmp(bytes.data(), "PWAD", 4) == 0 || std::memcmp(bytes.data(), "IWAD", 4) == 0);
  if (is_wad) return validate_wad(bytes, options);
  ValidateReport report;
  LevelLumps level;
  if (validate_patch_level(std::string(bytes.begin(), bytes.end()), &level, &report.error)) {
    report.levels.push_back(validate_level(level, options));
  }
  return report;
}
