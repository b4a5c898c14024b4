/*
 * Carries out file operations through POSIX system calls, with a descriptor inside each IoHandle.
 * Calls taking a handle unwrap it with descriptor(), and calls that open a file wrap the result
 * with handle_of(), so a failed open becomes an invalid handle with errno still telling why. The
 * three stat calls share stat_facts, and the opens by path or name share open_flags. Operations
 * that the system lacks fail with a fixed errno, which tells the caller to take another way. The
 * object holds no state of its own; positions and locks live in the system.
 */
#include "base/io_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

// The seconds are widened to 64 bits before the multiplication, so a narrower time_t cannot
// overflow. A time of 2 s and 5 ns gives 2000000005.
int64_t modified_ns_of(const struct stat& s) {
#if defined(__APPLE__)
  return static_cast<int64_t>(s.st_mtimespec.tv_sec) * 1000000000 + s.st_mtimespec.tv_nsec;
#else
  return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
#endif
}

// Sets every field of *to, so nothing of an earlier use of the struct remains. kLink can come out
// only after lstat, since stat and fstat on an opened file describe the link's target.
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
  // Drops the file type bits that st_mode also carries: 0100644 becomes 0644.
  to->mode = static_cast<uint32_t>(from.st_mode & 07777);
  to->owner = static_cast<uint32_t>(from.st_uid);
  to->group = static_cast<uint32_t>(from.st_gid);
  to->device = static_cast<uint64_t>(from.st_dev);
  to->inode = static_cast<uint64_t>(from.st_ino);
  to->modified_ns = modified_ns_of(from);
  to->blocks = static_cast<int64_t>(from.st_blocks);
}

// O_CLOEXEC in each case keeps the descriptor from leaking into a program started by exec.
int open_flags(IoOpen how) {
  switch (how) {
    case IoOpen::kRead:
      return O_RDONLY | O_CLOEXEC;
    case IoOpen::kWrite:
      return O_WRONLY | O_CLOEXEC;
    case IoOpen::kFolder:
      // O_DIRECTORY makes the open fail with ENOTDIR when the path names something other than a
      // folder.
      return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

#if defined(UF_NODUMP)
// The IoFlag bits and the BSD file flags they stand for.
struct FlagBit {
  uint32_t io;
  unsigned long file;
};
// An IoFlag bit without a row here is not reported by get_flags and is ignored by set_flags.
constexpr FlagBit kFlagBits[] = {
    {kIoFlagNoDump, UF_NODUMP},
#if defined(UF_COMPRESSED)
    {kIoFlagCompress, UF_COMPRESSED},
#endif
};
#endif

int fail_with(int error) {
  errno = error;
  return -1;
}

}  // namespace

IoHandle IoPosix::open(const char* path, IoOpen how) { return handle_of(::open(path, open_flags(how))); }

IoHandle IoPosix::open_in(IoHandle folder, const char* name, IoOpen how) {
  return handle_of(::openat(descriptor(folder), name, open_flags(how)));
}

IoHandle IoPosix::create_in(IoHandle folder, const char* name) {
  // O_EXCL also refuses a symbolic link of that name, even a dangling one, so the file is new
  // whenever this succeeds.
  return handle_of(::openat(descriptor(folder), name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
}

IoHandle IoPosix::create_unnamed(IoHandle) {
  errno = EOPNOTSUPP;
  return IoHandle();
}

int IoPosix::name_in(IoHandle, IoHandle, const char*) { return fail_with(EOPNOTSUPP); }

int IoPosix::close(IoHandle file) { return ::close(descriptor(file)); }

ssize_t IoPosix::read(IoHandle file, void* dst, size_t n) { return ::read(descriptor(file), dst, n); }

ssize_t IoPosix::read_at(IoHandle file, void* dst, size_t n, int64_t offset) {
  return ::pread(descriptor(file), dst, n, static_cast<off_t>(offset));
}

ssize_t IoPosix::copy_range(IoHandle, int64_t, IoHandle, int64_t, size_t) { return fail_with(ENOSYS); }

ssize_t IoPosix::write(IoHandle file, const void* src, size_t n) { return ::write(descriptor(file), src, n); }

ssize_t IoPosix::write_at(IoHandle file, const void* src, size_t n, int64_t offset) {
  return ::pwrite(descriptor(file), src, n, static_cast<off_t>(offset));
}

int IoPosix::sync(IoHandle file) {
#if defined(F_FULLFSYNC)
  // Through the disk's own cache; a file system that cannot (a network
  // share) still gets the fsync.
  if (::fcntl(descriptor(file), F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(descriptor(file));
}

int IoPosix::file_stat(IoHandle file, IoStat* st) {
  struct stat s {};
  if (::fstat(descriptor(file), &s) != 0) return -1;
  stat_facts(s, st);
  return 0;
}

int IoPosix::set_owner(IoHandle file, uint32_t owner, uint32_t group) {
  return ::fchown(descriptor(file), static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

int IoPosix::set_mode(IoHandle file, uint32_t mode) { return ::fchmod(descriptor(file), static_cast<mode_t>(mode)); }

int IoPosix::reserve(IoHandle file, int64_t length) {
#if defined(F_PREALLOCATE)
  fstore_t store {};
  // All of the room or none: a partial allocation counts as failure.
  store.fst_flags = F_ALLOCATEALL;
  // The length counts from the physical end of the file, which for an empty file is its start.
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = static_cast<off_t>(length);
  return ::fcntl(descriptor(file), F_PREALLOCATE, &store) == -1 ? -1 : 0;
#else
  (void)file;
  (void)length;
  return fail_with(EOPNOTSUPP);  // posix_fallocate would change the size
#endif
}

int IoPosix::truncate(IoHandle file, int64_t length) {
  return ::ftruncate(descriptor(file), static_cast<off_t>(length));
}

int IoPosix::lock(IoHandle file) {
#if defined(LOCK_EX)
  return ::flock(descriptor(file), LOCK_EX | LOCK_NB);
#else
  (void)file;
  return fail_with(ENOLCK);  // a classic fcntl lock would go with any close of the file
#endif
}

int IoPosix::list_attributes(IoHandle, std::vector<std::string>*) { return fail_with(ENOTSUP); }

int IoPosix::get_attribute(IoHandle, const char*, std::vector<uint8_t>*) { return fail_with(ENOTSUP); }

int IoPosix::set_attribute(IoHandle, const char*, const std::vector<uint8_t>&) { return fail_with(ENOTSUP); }

int IoPosix::remove_attribute(IoHandle, const char*) { return fail_with(ENOTSUP); }

int IoPosix::get_flags(IoHandle file, uint32_t* flags) {
#if defined(UF_NODUMP)
  struct stat s {};
  if (::fstat(descriptor(file), &s) != 0) return -1;
  *flags = 0;
  for (const FlagBit& bit : kFlagBits) {
    if (s.st_flags & bit.file) *flags |= bit.io;
  }
  return 0;
#else
  (void)file;
  (void)flags;
  return fail_with(ENOTTY);
#endif
}

int IoPosix::set_flags(IoHandle file, uint32_t flags) {
#if defined(UF_NODUMP)
  struct stat s {};
  if (::fstat(descriptor(file), &s) != 0) return -1;
  // Starts from the present flags so that those outside the table survive: with flags 0, a file
  // with UF_NODUMP and UF_IMMUTABLE loses only the first.
  unsigned long wanted = s.st_flags;
  for (const FlagBit& bit : kFlagBits) wanted = (flags & bit.io) ? wanted | bit.file : wanted & ~bit.file;
  // Nothing to change, so no fchflags call that could fail for want of rights.
  if (wanted == s.st_flags) return 0;
  return ::fchflags(descriptor(file), wanted);
#else
  (void)file;
  (void)flags;
  return fail_with(ENOTTY);
#endif
}

int IoPosix::rename_in(IoHandle folder, const char* from, const char* to) {
  return ::renameat(descriptor(folder), from, descriptor(folder), to);
}

// With flags 0 unlinkat removes files and links but refuses folders, which would need
// AT_REMOVEDIR.
int IoPosix::remove_in(IoHandle folder, const char* name) { return ::unlinkat(descriptor(folder), name, 0); }

int IoPosix::list_in(IoHandle folder, std::vector<std::string>* names) {
  // The listing reads through a handle of its own, from the folder's start.
  const int own = ::openat(descriptor(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // The close may overwrite errno, and the caller needs the reason fdopendir failed.
    const int saved_errno = errno;
    ::close(own);
    errno = saved_errno;
    return -1;
  }
  names->clear();
  // readdir returns null both at the end and on an error, so only an errno cleared beforehand
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
    // Cleared again because growing the vector or string may have set errno, which would make the
    // end look like a failure.
    errno = 0;
  }
  // Taken before closedir can change it. After a read error *names keeps the entries read so far,
  // so use it only when the result is 0.
  const int read_errno = errno;
  ::closedir(dir);
  errno = read_errno;
  return read_errno == 0 ? 0 : -1;
}

int IoPosix::path_stat(const char* path, IoStat* st) {
  struct stat s {};
  if (::stat(path, &s) != 0) return -1;
  stat_facts(s, st);
  return 0;
}

int IoPosix::link_stat(const char* path, IoStat* st) {
  struct stat s {};
  if (::lstat(path, &s) != 0) return -1;
  stat_facts(s, st);
  return 0;
}

int IoPosix::resolve(const char* path, std::string* resolved) {
  // Given null, realpath allocates the result with malloc, so it must go back through free, here
  // on each way out.
  const std::unique_ptr<char, decltype(&std::free)> full(::realpath(path, nullptr), &std::free);
  if (!full) return -1;
  *resolved = full.get();
  return 0;
}

int IoPosix::read_link(const char* path, std::string* target) {
  char text[PATH_MAX];
  const ssize_t n = ::readlink(path, text, sizeof text);
  if (n < 0) return -1;
  // readlink cuts silently, so a full buffer cannot be told from a cut one: with a PATH_MAX of
  // 4096, 4095 bytes pass and 4096 fail.
  if (static_cast<size_t>(n) == sizeof text) {  // cut short: no path is that long
    errno = ENAMETOOLONG;
    return -1;
  }
  // readlink writes no terminating zero, so the length has to be passed.
  target->assign(text, static_cast<size_t>(n));
  return 0;
}

// Making or removing a name needs both write and search permission on the folder. access judges by
// the real user id, not the effective one.
int IoPosix::folder_writable(const char* path) { return ::access(path, W_OK | X_OK); }

int IoPosix::may_write(const char* path) { return ::access(path, W_OK); }

int IoPosix::creation_mask(uint32_t* mask) {
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t old = ::umask(0);
  ::umask(old);
  *mask = static_cast<uint32_t>(old);
  return 0;
}

IoSeam& io_posix() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static IoPosix instance;
  return instance;
}
