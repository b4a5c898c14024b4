// The report and the order in which one level's checks run.
#include "validate.h"

#include <cstring>

#include "validate_check.h"

namespace {

int64_t total(const std::map<std::string, FaultKind>& kinds) {
  int64_t n = 0;
  for (const auto& [kind, f] : kinds) n += f.count;
  return n;
}

int64_t count_of(const std::map<std::string, FaultKind>& kinds, const std::string& kind) {
  const auto it = kinds.find(kind);
  return it == kinds.end() ? 0 : it->second.count;
}

std::string summary_line(const LevelReport& report) {
  std::string text =
      report.name + ": " + (report.faults.empty() ? "ok" : std::to_string(report.fault_count()) + " faults");
  if (!report.notes.empty()) text += ", " + std::to_string(report.note_count()) + " notes";
  if (report.grid_points > 0) text += ", " + std::to_string(report.grid_points) + " grid points";
  return text;
}

std::map<std::string, FaultKind> by_kind(const std::vector<LevelReport>& levels, bool notes, size_t examples) {
  std::map<std::string, FaultKind> kinds;
  for (const LevelReport& level : levels) {
    for (const auto& [kind, f] : notes ? level.notes : level.faults) {
      FaultKind& k = kinds[kind];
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
  for (const LevelReport& level : levels) n += level.grid_points;
  return n;
}

std::map<std::string, FaultKind> ValidateReport::faults_by_kind(size_t examples) const {
  return by_kind(levels, false, examples);
}

std::map<std::string, FaultKind> ValidateReport::notes_by_kind(size_t examples) const {
  return by_kind(levels, true, examples);
}

std::string ValidateReport::text() const {
  std::string text;
  if (!error.empty()) text += "error: " + error + "\n";
  for (const LevelReport& level : levels) text += level.text();
  text += std::to_string(levels.size()) + " levels, " + std::to_string(fault_count()) + " faults, " +
          std::to_string(note_count()) + " notes, " + std::to_string(grid_points()) + " grid points\n";
  if (levels.size() > 1) {
    for (const auto& [kind, f] : faults_by_kind(0)) text += "  " + kind + ": " + std::to_string(f.count) + "\n";
    for (const auto& [kind, f] : notes_by_kind(0)) text += "  note, " + kind + ": " + std::to_string(f.count) + "\n";
  }
  return text;
}

LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options) {
  LevelReport report;
  report.name = level.name;
  ValidateLevel v(level, options, &report);
  for (const std::string& fault : level.lump_faults) v.faults.add("lump size", fault);
  validate_indices(v);
  validate_tree(v);
  validate_seg_placement(v);
  validate_sides(v);
  validate_convexity(v);
  validate_boxes(v);
  validate_blockmap(v);
  validate_sector_grid(v);
  validate_builder_rules(v);
  return report;
}

ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options) {
  ValidateReport report;
  WadFile wad;
  if (!wadfile_parse(image, &wad, &report.error)) return report;
  const std::vector<size_t> markers = wadfile_levels(wad);
  if (markers.empty()) report.error = "no level in the file";
  for (size_t marker : markers) {
    LevelLumps level;
    std::string error;
    if (!validate_level_lumps(wad, marker, &level, &error)) {
      report.error = error;
      break;
    }
    report.levels.push_back(validate_level(level, options));
  }
  return report;
}

ValidateReport validate_file(const std::vector<uint8_t>& bytes, const ValidateOptions& options) {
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
