// The whole program on any bytes: the input is written to a file in a
// memory-backed folder and the run is driver_run itself, with its console
// captured, once to a separate output and once in place. The last byte picks
// the options: every level or one of them (E#M# or MAPnn), quiet or not, one
// thread or two. Every run must end with status 0 or 1 and leave no file
// beside its target.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/run.h"
#include "base/console.h"

namespace {

namespace fs = std::filesystem;

// One folder for the whole fuzzing process, emptied before every input.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    const char* shm = "/dev/shm";
    std::string pattern = (fs::exists(shm) ? fs::path(shm) : fs::temp_directory_path()) / "tolvabsp-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return fs::path(name.data());
  }();
  return folder;
}

void write_file(const fs::path& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  console_capture_begin();
  const int status = driver_run(static_cast<int>(args.size()), argv.data());
  console_capture_end();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = work_folder();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path(), ignored);

  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  std::vector<std::string> options = {"tolvabsp"};
  if ((pick & 0x80) != 0) options.push_back((pick & 0x40) != 0 ? "-map0" + std::to_string(1 + (pick & 7)) : "-e1m" + std::to_string(1 + (pick & 7)));
  if ((pick & 0x20) != 0) options.push_back("-q");
  options.push_back((pick & 0x10) != 0 ? "-j2" : "-j1");

  const fs::path input = folder / "in.wad";
  write_file(input, data, size);
  std::vector<std::string> separate = options;
  separate.push_back(input.string());
  separate.push_back((folder / "out.wad").string());
  int status = run(separate);
  if (status != 0 && status != 1) std::abort();
  std::vector<std::string> in_place = options;
  in_place.push_back(input.string());
  status = run(in_place);
  if (status != 0 && status != 1) std::abort();
  // Nothing but the input and the separate output may be left.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "in.wad" && name != "out.wad") std::abort();
  }
  return 0;
}
