#include "wadfile.h"

#include <cstdio>
#include <cstring>

namespace {

int32_t read_le32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

void put_le32(std::vector<uint8_t>& out, size_t at, int32_t value) {
  uint32_t v;
  std::memcpy(&v, &value, sizeof v);
  for (int k = 0; k < 4; ++k) out[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

std::string name_text(const char raw[8]) {
  size_t n = 0;
  while (n < 8 && raw[n] != '\0') ++n;
  return std::string(raw, n);
}

}  // namespace

bool wadfile_parse(const std::vector<uint8_t>& image, WadFile* wad, std::string* error) {
  if (image.size() < 12) {
    *error = "shorter than a WAD header";
    return false;
  }
  std::memcpy(wad->id, image.data(), 4);
  const int32_t count = read_le32(image.data() + 4);
  const int32_t dir = read_le32(image.data() + 8);
  if (count < 0 || dir < 0 || static_cast<uint64_t>(dir) + static_cast<uint64_t>(count) * 16 > image.size()) {
    *error = "directory of " + std::to_string(count) + " entries at " + std::to_string(dir) + " lies outside the file";
    return false;
  }
  wad->dir_offset = dir;
  wad->lumps.clear();
  wad->lumps.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* entry = image.data() + static_cast<size_t>(dir) + 16 * static_cast<size_t>(i);
    WadLump lump;
    lump.offset = read_le32(entry);
    const int32_t size = read_le32(entry + 4);
    std::memcpy(lump.raw_name, entry + 8, 8);
    lump.name = name_text(lump.raw_name);
    if (size < 0 || lump.offset < 0 ||
        static_cast<uint64_t>(lump.offset) + static_cast<uint64_t>(size) > image.size()) {
      *error = "lump " + std::to_string(i) + " (" + lump.name + ") of " + std::to_string(size) + " bytes at " +
               std::to_string(lump.offset) + " lies outside the file";
      return false;
    }
    lump.data.assign(image.begin() + lump.offset, image.begin() + lump.offset + size);
    wad->lumps.push_back(std::move(lump));
  }
  return true;
}

std::vector<uint8_t> wadfile_bytes(const WadFile& wad, bool empty_at_zero) {
  size_t total = 12;
  for (const WadLump& lump : wad.lumps) total += lump.data.size();
  std::vector<uint8_t> out(total + 16 * wad.lumps.size(), 0);
  std::memcpy(out.data(), wad.id, 4);
  put_le32(out, 4, static_cast<int32_t>(wad.lumps.size()));
  put_le32(out, 8, static_cast<int32_t>(total));
  size_t at = 12;
  for (size_t i = 0; i < wad.lumps.size(); ++i) {
    const WadLump& lump = wad.lumps[i];
    const size_t entry = total + 16 * i;
    const bool zero = empty_at_zero && lump.data.empty();
    put_le32(out, entry, zero ? 0 : static_cast<int32_t>(at));
    put_le32(out, entry + 4, static_cast<int32_t>(lump.data.size()));
    std::memcpy(out.data() + entry + 8, lump.raw_name, 8);
    if (!lump.data.empty()) std::memcpy(out.data() + at, lump.data.data(), lump.data.size());
    at += lump.data.size();
  }
  return out;
}

WadLump wadfile_lump(const std::string& name, std::vector<uint8_t> data) {
  WadLump lump;
  std::memcpy(lump.raw_name, name.data(), name.size() < 8 ? name.size() : 8);
  lump.name = name_text(lump.raw_name);
  lump.data = std::move(data);
  return lump;
}

bool wadfile_is_marker(const char raw_name[8], int* episode, int* mission) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto zero_from = [raw_name](size_t k) {
    for (; k < 8; ++k) {
      if (raw_name[k] != '\0') return false;
    }
    return true;
  };
  int e = 0;
  int m = 0;
  if (raw_name[0] == 'E' && digit(raw_name[1]) && raw_name[2] == 'M' && digit(raw_name[3]) && zero_from(4)) {
    e = raw_name[1] - '0';
    m = raw_name[3] - '0';
  } else if (std::memcmp(raw_name, "MAP", 3) == 0 && digit(raw_name[3]) && digit(raw_name[4]) && zero_from(5)) {
    m = (raw_name[3] - '0') * 10 + (raw_name[4] - '0');
    if (m == 0) return false;
  } else {
    return false;
  }
  if (episode) *episode = e;
  if (mission) *mission = m;
  return true;
}

std::vector<size_t> wadfile_levels(const WadFile& wad) {
  std::vector<size_t> levels;
  size_t i = 0;
  while (i < wad.lumps.size()) {
    if (wadfile_is_marker(wad.lumps[i].raw_name)) {
      levels.push_back(i);
      i += 11;
    } else {
      ++i;
    }
  }
  return levels;
}

bool wadfile_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "unable to open " + path + " for reading";
    return false;
  }
  bytes->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = "error reading " + path;
  return ok;
}

bool wadfile_save(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "unable to open " + path + " for writing";
    return false;
  }
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) *error = "error writing " + path;
  return wrote && closed;
}

namespace {

// Renames the directory entries for which `rename` gives a new name.
template <class Rename>
int rename_markers(std::vector<uint8_t>* image, std::string* error, Rename rename) {
  WadFile wad;
  if (!wadfile_parse(*image, &wad, error)) return -1;
  const size_t dir = static_cast<size_t>(read_le32(image->data() + 8));
  int renamed = 0;
  for (size_t i = 0; i < wad.lumps.size(); ++i) {
    char name[8] = {};
    if (!rename(wad.lumps[i].raw_name, name)) continue;
    std::memcpy(image->data() + dir + 16 * i + 8, name, 8);
    ++renamed;
  }
  return renamed;
}

}  // namespace

int maprename_apply(std::vector<uint8_t>* image, std::string* error) {
  return rename_markers(image, error, [](const char* raw, char* name) {
    int episode = 0;
    int nn = 0;
    if (!wadfile_is_marker(raw, &episode, &nn) || raw[0] != 'M' || nn > 81) return false;
    name[0] = 'E';
    name[1] = static_cast<char>('1' + (nn - 1) / 9);
    name[2] = 'M';
    name[3] = static_cast<char>('1' + (nn - 1) % 9);
    return true;
  });
}

int maprename_back_apply(std::vector<uint8_t>* image, std::string* error) {
  return rename_markers(image, error, [](const char* raw, char* name) {
    int episode = 0;
    int mission = 0;
    if (!wadfile_is_marker(raw, &episode, &mission) || raw[0] != 'E' || episode == 0 || mission == 0) return false;
    const int nn = (episode - 1) * 9 + mission;
    std::memcpy(name, "MAP", 3);
    name[3] = static_cast<char>('0' + nn / 10);
    name[4] = static_cast<char>('0' + nn % 10);
    return true;
  });
}
