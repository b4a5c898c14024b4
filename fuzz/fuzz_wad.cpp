// The WAD reader and writer on any bytes: every level the search finds is
// checked against what was read of it ahead, given stand-ins of the rebuilt
// lumps and written (or now and then dropped, as a level the builder
// refuses), in place and to a separate output, pass after pass, as the
// driver's level loop does. The last byte picks the level asked for (every
// level, or one E#M#). Every pass laid out whole with its directory, and
// the passes as the program makes them with the directory written once,
// leave the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "file/file_image.h"
#include "wad/level.h"
#include "wad/wad.h"
#include "wad/workspace.h"

namespace {

constexpr int kMaxPasses = 64;

// The image the level loop leaves: each pass laid out whole with its
// directory written (`whole`), or laid out as the program does, the
// directory written once at the end.
std::vector<uint8_t> run_level_loop(const std::vector<uint8_t>& bytes, bool in_place, const LevelRequest& request,
                                    bool whole) {
  FileImage input("fuzz.wad", bytes);
  FileImage separate("out.wad", {});
  bool separate_started = false;
  LevelWorkspace winfo;
  LevelSearch search(input, InputKind::kWad, request, winfo, true);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    FileImage& source = !in_place && separate_started ? separate : input;
    Level level;
    size_t index = 0;
    ReadReport report;
    if (search.next(source, &level, &index, &report) != LevelNext::kFound) break;
    // The writer keeps the bytes of every lump it does not rebuild, so a
    // level reads as it was read ahead, whatever the passes before it wrote.
    if (search.count() > 1 && !search.reads_as_ahead(index, level_build_input(level))) __builtin_trap();
    if (pass % 5 == 3) {
      search.drop();  // as a level the builder refuses
      continue;
    }
    fuzz_install_build(search, level, static_cast<uint32_t>(bytes.size() + static_cast<size_t>(pass) * 131));
    FileImage& from = in_place || !separate_started ? input : separate;
    FileImage& to = in_place ? input : separate;
    const bool fits = wad_write_lumps(winfo, from, to, in_place || separate_started, whole);
    if (!in_place) separate_started = true;
    if (!fits) return {};
    if (whole) wad_write_directory(winfo, to);
  }
  FileImage& written = in_place ? input : separate;
  wad_write_directory(winfo, written);
  return written.bytes();
}

// Both ways leave the same bytes.
void run_both(const std::vector<uint8_t>& bytes, bool in_place, const LevelRequest& request) {
  if (run_level_loop(bytes, in_place, request, false) != run_level_loop(bytes, in_place, request, true)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  if (level_input_kind(FileImage("fuzz.wad", bytes)) != InputKind::kWad) return 0;
  LevelRequest request;
  if ((data[size - 1] & 0x80) != 0) {
    const char name[5] = {'E', static_cast<char>('0' + ((data[size - 1] >> 3) & 7)), 'M',
                          static_cast<char>('0' + (data[size - 1] & 7)), '\0'};
    request.name = name;
  }
  run_both(bytes, true, request);
  run_both(bytes, false, request);
  return 0;
}
