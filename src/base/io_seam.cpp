#include "base/io_seam.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

int descriptor(IoHandle handle) { return static_cast<int>(handle.value()); }

void stat_facts(const struct stat& from, IoStat* to) {
  if (S_ISREG(from.st_mode)) {
    to->type = IoType::kRegular;
  } else if (S_ISDIR(from.st_mode)) {
    to->type = IoType::kFolder;
  } else if (S_ISLNK(from.st_mode)) {
    to->type = IoType::kLink;
  } else {
    to->type = IoType::kOther;
  }
  to->size = static_cast<int64_t>(from.st_size);
  to->links = static_cast<uint64_t>(from.st_nlink);
  to->mode = static_cast<uint32_t>(from.st_mode & 07777);
  to->owner = static_cast<uint32_t>(from.st_uid);
  to->group = static_cast<uint32_t>(from.st_gid);
  to->device = static_cast<uint64_t>(from.st_dev);
  to->inode = static_cast<uint64_t>(from.st_ino);
  to->modified_ns = static_cast<int64_t>(from.st_mtim.tv_sec) * 1000000000 + from.st_mtim.tv_nsec;
  to->blocks = static_cast<int64_t>(from.st_blocks);
}

// The IoFlag bits and the inode flags they stand for.
struct FlagBit {
  uint32_t io;
  int inode;
};
constexpr FlagBit kFlagBits[] = {
    {kIoFlagNoDump, FS_NODUMP_FL}, {kIoFlagNoAtime, FS_NOATIME_FL},     {kIoFlagSync, FS_SYNC_FL},
    {kIoFlagNoCow, FS_NOCOW_FL},   {kIoFlagCompress, FS_COMPR_FL}, {kIoFlagNoCompress, FS_NOCOMP_FL},
};

int open_flags(IoOpen how) {
  switch (how) {
    case IoOpen::kRead:
      return O_RDONLY | O_CLOEXEC;
    case IoOpen::kWrite:
      return O_WRONLY | O_CLOEXEC;
    case IoOpen::kFolder:
      return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

IoHandle handle_of(int fd) { return fd < 0 ? IoHandle() : IoHandle(fd); }

class IoPosix final : public IoSeam {
 public:
  IoHandle open(const char* path, IoOpen how) override { return handle_of(::open(path, open_flags(how))); }
  IoHandle open_in(IoHandle folder, const char* name, IoOpen how) override {
    return handle_of(::openat(descriptor(folder), name, open_flags(how)));
  }
  IoHandle create_in(IoHandle folder, const char* name) override {
    return handle_of(::openat(descriptor(folder), name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  }
  IoHandle create_unnamed(IoHandle folder) override {
    return handle_of(::openat(descriptor(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  }
  int name_in(IoHandle file, IoHandle folder, const char* name) override {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(descriptor(file));
    const int linked = ::linkat(AT_FDCWD, proc_path.c_str(), descriptor(folder), name, AT_SYMLINK_FOLLOW);
    if (linked == 0 || errno != ENOENT) return linked;
    return ::linkat(descriptor(file), "", descriptor(folder), name, AT_EMPTY_PATH);
  }
  int close(IoHandle file) override { return ::close(descriptor(file)); }

  ssize_t read(IoHandle file, void* dst, size_t n) override { return ::read(descriptor(file), dst, n); }
  ssize_t write(IoHandle file, const void* src, size_t n) override { return ::write(descriptor(file), src, n); }
  ssize_t write_at(IoHandle file, const void* src, size_t n, int64_t offset) override {
    return ::pwrite(descriptor(file), src, n, static_cast<off_t>(offset));
  }
  int sync(IoHandle file) override { return ::fsync(descriptor(file)); }
  int file_stat(IoHandle file, IoStat* st) override {
    struct stat s {};
    if (::fstat(descriptor(file), &s) != 0) return -1;
    stat_facts(s, st);
    return 0;
  }
  int set_owner(IoHandle file, uint32_t owner, uint32_t group) override {
    return ::fchown(descriptor(file), static_cast<uid_t>(owner), static_cast<gid_t>(group));
  }
  int set_mode(IoHandle file, uint32_t mode) override { return ::fchmod(descriptor(file), static_cast<mode_t>(mode)); }
  int reserve(IoHandle file, int64_t length) override {
    return ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  }
  int truncate(IoHandle file, int64_t length) override {
    return ::ftruncate(descriptor(file), static_cast<off_t>(length));
  }
  int lock(IoHandle file) override { return ::flock(descriptor(file), LOCK_EX | LOCK_NB); }
  int list_attributes(IoHandle file, std::vector<std::string>* names) override {
    std::vector<char> text;
    for (;;) {  // the list can grow between asking its size and reading it
      const ssize_t size = ::flistxattr(descriptor(file), nullptr, 0);
      if (size < 0) return -1;
      text.resize(static_cast<size_t>(size) + 1);
      const ssize_t n = ::flistxattr(descriptor(file), text.data(), text.size());
      if (n < 0 && errno == ERANGE) continue;
      if (n < 0) return -1;
      names->clear();
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        const std::string name(text.data() + at);
        at += name.size() + 1;
        if (!name.empty()) names->push_back(name);
      }
      return 0;
    }
  }
  int get_attribute(IoHandle file, const char* name, std::vector<uint8_t>* value) override {
    for (;;) {
      const ssize_t size = ::fgetxattr(descriptor(file), name, nullptr, 0);
      if (size < 0) return -1;
      value->resize(static_cast<size_t>(size) + 1);
      const ssize_t n = ::fgetxattr(descriptor(file), name, value->data(), value->size());
      if (n < 0 && errno == ERANGE) continue;
      if (n < 0) return -1;
      value->resize(static_cast<size_t>(n));
      return 0;
    }
  }
  int set_attribute(IoHandle file, const char* name, const std::vector<uint8_t>& value) override {
    return ::fsetxattr(descriptor(file), name, value.data(), value.size(), 0);
  }
  int remove_attribute(IoHandle file, const char* name) override { return ::fremovexattr(descriptor(file), name); }
  int get_flags(IoHandle file, uint32_t* flags) override {
    int inode_flags = 0;
    if (::ioctl(descriptor(file), FS_IOC_GETFLAGS, &inode_flags) != 0) return -1;
    *flags = 0;
    for (const FlagBit& bit : kFlagBits) {
      if (inode_flags & bit.inode) *flags |= bit.io;
    }
    return 0;
  }
  int set_flags(IoHandle file, uint32_t flags) override {
    int inode_flags = 0;
    if (::ioctl(descriptor(file), FS_IOC_GETFLAGS, &inode_flags) != 0) return -1;
    int wanted = inode_flags;
    for (const FlagBit& bit : kFlagBits) wanted = (flags & bit.io) ? wanted | bit.inode : wanted & ~bit.inode;
    if (wanted == inode_flags) return 0;
    return ::ioctl(descriptor(file), FS_IOC_SETFLAGS, &wanted);
  }

  int rename_in(IoHandle folder, const char* from, const char* to) override {
    return ::renameat(descriptor(folder), from, descriptor(folder), to);
  }
  int remove_in(IoHandle folder, const char* name) override { return ::unlinkat(descriptor(folder), name, 0); }
  int list_in(IoHandle folder, std::vector<std::string>* names) override {
    // The listing reads through a handle of its own, from the folder's start.
    const int own = ::openat(descriptor(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return -1;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      const int saved_errno = errno;
      ::close(own);
      errno = saved_errno;
      return -1;
    }
    names->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
      errno = 0;
    }
    const int read_errno = errno;
    ::closedir(dir);
    errno = read_errno;
    return read_errno == 0 ? 0 : -1;
  }

  int path_stat(const char* path, IoStat* st) override {
    struct stat s {};
    if (::stat(path, &s) != 0) return -1;
    stat_facts(s, st);
    return 0;
  }
  int link_stat(const char* path, IoStat* st) override {
    struct stat s {};
    if (::lstat(path, &s) != 0) return -1;
    stat_facts(s, st);
    return 0;
  }
  int resolve(const char* path, std::string* resolved) override {
    const std::unique_ptr<char, decltype(&std::free)> full(::realpath(path, nullptr), &std::free);
    if (!full) return -1;
    *resolved = full.get();
    return 0;
  }
  int read_link(const char* path, std::string* target) override {
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path, text, sizeof text);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) == sizeof text) {  // cut short: no path is that long
      errno = ENAMETOOLONG;
      return -1;
    }
    target->assign(text, static_cast<size_t>(n));
    return 0;
  }
  int folder_writable(const char* path) override { return ::access(path, W_OK | X_OK); }
  int may_write(const char* path) override { return ::access(path, W_OK); }

  int creation_mask(uint32_t* mask) override {
    const mode_t old = ::umask(0);
    ::umask(old);
    *mask = static_cast<uint32_t>(old);
    return 0;
  }
};

}  // namespace

IoSeam& io_system() {
  static IoPosix instance;
  return instance;
}

IoFile::~IoFile() {
  if (!handle_.valid()) return;
  const int saved_errno = errno;  // a close on the way out must not change the reason reported
  io_->close(handle_);
  errno = saved_errno;
}

bool IoFile::close() {
  const IoHandle handle = handle_;
  handle_ = IoHandle();
  return !handle.valid() || io_->close(handle) == 0;
}
