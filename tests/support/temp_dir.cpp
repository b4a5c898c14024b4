/*
 * Claims a new folder under the system's temporary path and keeps it in path_, on which the reads,
 * writes and listing build and which the destructor removes.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // A name no other folder has: made anew until one is free.
  std::random_device random;
  for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
    const fs::path candidate = fs::temp_directory_path() / ("tolvabsp-test-" + std::to_string(random()));
    std::error_code error;
    // False both on an error and when the name already exists, so path_ only takes a folder made
    // here and a clash draws another number.
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      path_ = candidate;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // path_ is still empty if all 100 tries failed; the error_code overload reports a failed removal
  // without throwing from the destructor.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::vector<uint8_t> TempDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  // A stream that did not open yields the end iterator at once, hence the empty result.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string TempDir::read_text(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> TempDir::listing() const {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(path_, ignored)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}
