// The file a path will put a run's result in, as the claim of a run
// (file/claim.h) and the commit (file/commit.h) both find it, and the names
// a commit gives the new file beside it, so that a later run can tell its
// own leftovers for that file from every other name in the folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/io_seam.h"

// Where a path's bytes go.
struct FileTarget {
  std::string path;    // the file itself: a symbolic link followed to its end; a pipe or device as named
  std::string folder;  // the folder the path lies in
  std::string base;    // its name in that folder
  bool exists = false;
  IoStat st;           // what it is, when it exists
  int error = 0;       // errno when it could not be examined (it then counts as missing)
};

// Finds the file `path` names. A pipe or device (also one a path such as
// /dev/stdout reaches through /proc) is taken as named; any other path is
// followed through its symbolic links, a dangling one to the file it
// would create.
FileTarget file_target(IoSeam& io, const std::string& path);

std::string file_folder_of(const std::string& path);
std::string file_base_of(const std::string& path);

// The hidden name of the new file of `base` from the moment it has a name
// until it is renamed over the target: ".<base>.tolvabsp-" and `letters`
// (six letters or digits); where that would pass the name length limit,
// ".tolvabsp-", sixteen hexadecimal digits that stand for `base`, "-" and
// the letters.
std::string file_temp_name(const std::string& base, const std::string& letters);
// True when `name` is a temporary name file_temp_name gives the new file of `base`.
bool file_is_temp_of(const std::string& name, const std::string& base);

// The longest name a folder entry may have, in bytes.
constexpr size_t kFileNameMax = 255;
