#include "file/target.h"

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* kTempMark = ".tolvabsp-";
constexpr size_t kTempLetters = 6;

bool letters_only(const std::string& text, size_t from) {
  if (text.size() - from != kTempLetters) return false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Sixteen hexadecimal digits that stand for `base` (FNV-1a): the same on
// every run, so that the next run finds a leftover under the short form too.
std::string base_digits(const std::string& base) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : base) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string long_form(const std::string& base) { return "." + base + kTempMark; }
std::string short_form(const std::string& base) { return kTempMark + base_digits(base) + "-"; }
bool long_form_fits(const std::string& base) { return long_form(base).size() + kTempLetters <= kFileNameMax; }

}  // namespace

namespace {

// Where a path's last name begins: after its last separator ("/", and on
// Windows "\\" too, or the ":" of a drive), or at 0.
#if defined(_WIN32)
constexpr const char* kSeparators = "/\\:";
#else
constexpr const char* kSeparators = "/";
#endif

}  // namespace

std::string file_folder_of(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (path[slash] == ':') return path.substr(0, slash + 1);  // "C:name": the drive's current folder
  if (slash == 0) return path.substr(0, 1);
  // The root of a drive keeps its separator: "C:" alone would name the drive's current folder.
  if (slash == 2 && path[1] == ':' && kSeparators[1] != '\0') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string file_base_of(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileTarget file_target(IoSeam& io, const std::string& path) {
  FileTarget t;
  IoStat st {};
  if (io.path_stat(path.c_str(), &st) == 0) {
    t.exists = true;
    t.st = st;
  } else {
    t.error = errno == ENOENT ? 0 : errno;
  }
  if (t.exists && st.type == IoType::kOther) {
    // Written straight through: resolving /dev/stdout would name no file.
    t.path = path;
  } else if (std::string full; t.exists && io.resolve(path.c_str(), &full) == 0) {
    t.path = full;
  } else {
    std::string link = path;
    for (int depth = 0; depth < 40; ++depth) {  // a dangling link names the file to create
      std::string to;
      if (io.read_link(link.c_str(), &to) != 0) break;
      link = !to.empty() && to[0] == '/' ? to : file_folder_of(link) + "/" + to;
    }
    t.path = link;
  }
  t.folder = file_folder_of(t.path);
  t.base = file_base_of(t.path);
  return t;
}

std::string file_temp_name(const std::string& base, const std::string& letters) {
  return (long_form_fits(base) ? long_form(base) : short_form(base)) + letters;
}

bool file_is_temp_of(const std::string& name, const std::string& base) {
  const std::string form = long_form_fits(base) ? long_form(base) : short_form(base);
  return name.size() > form.size() && name.compare(0, form.size(), form) == 0 && letters_only(name, form.size());
}
