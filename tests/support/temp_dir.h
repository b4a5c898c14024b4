// A fresh folder for one test, removed with everything in it when the
// object goes, and the plain reads and writes of whole files in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

  // The whole file (empty when it cannot be read).
  std::vector<uint8_t> read(const std::string& name) const;
  std::string read_text(const std::string& name) const;
  // Creates or replaces the file with exactly these bytes.
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& text) const;
  // The names in the folder, sorted.
  std::vector<std::string> listing() const;

 private:
  std::filesystem::path path_;
};
