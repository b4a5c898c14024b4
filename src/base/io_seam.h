// The file system under the file layer (the load of an input, the commit of
// an output, and the questions a run asks of paths before it begins), as
// one small interface of files and operations on them. The program uses
// io_system(), the file system it runs on; tests put a fault injector in
// its place (tests/support/io_faults.h) to make any one operation fail,
// come up short or be interrupted by a signal, and to see the operations a
// load or a commit makes.
//
// Callers name open files and folders by IoHandle and learn about files
// through IoStat, so nothing above the seam depends on what a system calls
// a file. There is one seam per platform family: Linux's (io_linux.cpp),
// that of the other POSIX systems (io_posix.cpp: named temporary files,
// no extended attributes; built on Linux too, where tests run the commit
// through it), whose handles are descriptors, and Windows' (io_windows.cpp),
// whose handles name entries of its own table.
//
// Every operation fails the way the POSIX calls do: -1 (an invalid handle,
// a short count) with errno set to the reason; the Windows seam gives its
// failures the nearest errno values. Each operation is one step that can
// fail on its own; where a seam needs two system calls for it, the header
// says so. Paths are UTF-8; the Windows seam reaches them through the
// wide-character calls, long paths included.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An open file or folder, as the seam that opened it names it. Only that
// seam may use it; it is closed through that seam (IoFile does it).
class IoHandle {
 public:
  constexpr IoHandle() = default;
  constexpr explicit IoHandle(intptr_t value) : value_(value) {}
  constexpr bool valid() const { return value_ != -1; }
  constexpr intptr_t value() const { return value_; }  // the seam's own name for it
  friend constexpr bool operator==(IoHandle, IoHandle) = default;

 private:
  intptr_t value_ = -1;
};

enum class IoType {
  kRegular,
  kFolder,
  kLink,   // a symbolic link (seen only by link_stat)
  kOther,  // a device, a pipe, a socket
};

// What the file system says of one file.
struct IoStat {
  IoType type = IoType::kOther;
  int64_t size = 0;     // in bytes: meaningful for a regular file
  uint64_t links = 0;   // the names it has
  uint32_t mode = 0;    // permission, set-id and sticky bits (07777)
  uint32_t owner = 0;   // user id
  uint32_t group = 0;   // group id
  uint64_t device = 0;  // with inode: which file it is, whatever path or link names it
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // when its bytes last changed, in nanoseconds since 1970
  int64_t blocks = 0;       // 512-byte units the disk holds for it (a file with holes holds fewer than its size)
};

// The inode flags a new file can take over from the file it replaces.
enum IoFlag : uint32_t {
  kIoFlagNoDump = 1u << 0,      // backup programs pass it over
  kIoFlagNoAtime = 1u << 1,     // reads do not update its access time
  kIoFlagSync = 1u << 2,        // its writes reach the disk at once
  kIoFlagNoCow = 1u << 3,       // no copy on write (takes effect on an empty file only)
  kIoFlagCompress = 1u << 4,    // the file system compresses it
  kIoFlagNoCompress = 1u << 5,  // the file system never compresses it
};

// How an existing file is opened.
enum class IoOpen {
  kRead,         // for reading
  kWrite,        // for writing, neither created nor truncated; a pipe waits for its reader
  kFolder,       // a folder, to make, name, rename and remove files in
};

class IoSeam {
 public:
  IoSeam() = default;
  IoSeam(const IoSeam&) = delete;
  IoSeam& operator=(const IoSeam&) = delete;
  virtual ~IoSeam() = default;

  // ---- opening and closing
  // Opens the file or folder at `path`, following symbolic links.
  virtual IoHandle open(const char* path, IoOpen how) = 0;
  // Opens the file `name` in `folder`.
  virtual IoHandle open_in(IoHandle folder, const char* name, IoOpen how) = 0;
  // Creates `name` in `folder` for writing, readable by its owner only;
  // fails with EEXIST when the name is taken.
  virtual IoHandle create_in(IoHandle folder, const char* name) = 0;
  // Creates a file without a name on the file system of `folder`, for
  // writing, readable by its owner only; it vanishes when closed unless
  // name_in names it. Fails with EOPNOTSUPP (or, from older systems, EISDIR
  // or EINVAL) where the file system has no such files.
  virtual IoHandle create_unnamed(IoHandle folder) = 0;
  // Gives the unnamed `file` the name `name` in `folder`; fails with EEXIST
  // when the name is taken. (Linux seam: through /proc, and where there is
  // no /proc, the privileged way.)
  // REQUIRES: `file` came from create_unnamed on `folder`.
  virtual int name_in(IoHandle file, IoHandle folder, const char* name) = 0;
  // Closes the handle in every case (as Linux does), reporting an error if any.
  virtual int close(IoHandle file) = 0;

  // ---- an open file
  virtual ssize_t read(IoHandle file, void* dst, size_t n) = 0;
  // Reads up to n bytes at `offset`, leaving the position alone; 0 at or
  // past the end. Several threads may read one handle this way at once.
  virtual ssize_t read_at(IoHandle file, void* dst, size_t n, int64_t offset) = 0;
  // Writes at the file's position, moving it.
  virtual ssize_t write(IoHandle file, const void* src, size_t n) = 0;
  // Writes at `offset`, leaving the position alone.
  virtual ssize_t write_at(IoHandle file, const void* src, size_t n, int64_t offset) = 0;
  // Copies up to n bytes of `from` at from_offset into `to` at to_offset
  // inside the system (a clone where the file system shares blocks),
  // leaving both positions alone; returns the number copied, 0 when
  // from_offset is at or past the end of `from`. Fails with ENOSYS,
  // EXDEV, EOPNOTSUPP or EINVAL where the system cannot copy between these
  // two files (the caller then reads and writes). (Linux seam:
  // copy_file_range. The other seams always fail with ENOSYS.)
  virtual ssize_t copy_range(IoHandle from, int64_t from_offset, IoHandle to, int64_t to_offset, size_t n) = 0;
  // Puts the file's bytes (or a folder's names) on the disk.
  virtual int sync(IoHandle file) = 0;
  virtual int file_stat(IoHandle file, IoStat* st) = 0;
  // Gives the file an owner and a group; uint32_t(-1) leaves either as it is.
  virtual int set_owner(IoHandle file, uint32_t owner, uint32_t group) = 0;
  // Sets the permission, set-id and sticky bits (07777).
  virtual int set_mode(IoHandle file, uint32_t mode) = 0;
  // Takes room on the disk for the first `length` bytes without changing
  // the file's size; fails with EOPNOTSUPP or ENOSYS where the file system
  // cannot.
  virtual int reserve(IoHandle file, int64_t length) = 0;
  // Cuts (or extends) the file to `length` bytes.
  virtual int truncate(IoHandle file, int64_t length) = 0;
  // Takes an advisory lock on the file for this open file (not for the
  // process: closing another handle of the same file keeps it), without
  // waiting: fails with EWOULDBLOCK while another open file holds it, and
  // with ENOLCK, EOPNOTSUPP or ENOSYS where the file system has no locks.
  // The lock goes when the handle is closed, or when the process ends in
  // any way. (POSIX seams: flock. Windows seam: a byte range far past the
  // end of the file, so that no read or write of the file meets it.)
  virtual int lock(IoHandle file) = 0;
  // The names of the file's extended attributes (its ACL among them, where
  // the system keeps one as an attribute), into *names. Fails with ENOTSUP
  // where the file system has none.
  virtual int list_attributes(IoHandle file, std::vector<std::string>* names) = 0;
  // The value of the attribute `name`, into *value; fails with ENODATA when
  // the file has none of that name.
  virtual int get_attribute(IoHandle file, const char* name, std::vector<uint8_t>* value) = 0;
  // Gives the file the attribute `name` with `value`, replacing one of that name.
  virtual int set_attribute(IoHandle file, const char* name, const std::vector<uint8_t>& value) = 0;
  // Removes the attribute `name`; fails with ENODATA when there is none.
  virtual int remove_attribute(IoHandle file, const char* name) = 0;
  // The file's inode flags as IoFlag bits, into *flags; fails with ENOTTY
  // (or EOPNOTSUPP, ENOSYS, EINVAL) where the file system keeps none.
  virtual int get_flags(IoHandle file, uint32_t* flags) = 0;
  // Gives the file the IoFlag bits `flags` (the file's other flags stay).
  virtual int set_flags(IoHandle file, uint32_t flags) = 0;

  // ---- names in an open folder
  // Renames `from` to `to`, replacing `to` in one step. (Windows seam: a
  // move that replaces and is written through, retried for a moment while
  // another program holds `to` open.)
  virtual int rename_in(IoHandle folder, const char* from, const char* to) = 0;
  virtual int remove_in(IoHandle folder, const char* name) = 0;
  // The names in the folder, "." and ".." left out, into *names.
  virtual int list_in(IoHandle folder, std::vector<std::string>* names) = 0;

  // ---- paths
  // What `path` names, following symbolic links.
  virtual int path_stat(const char* path, IoStat* st) = 0;
  // What `path` names, a symbolic link itself included.
  virtual int link_stat(const char* path, IoStat* st) = 0;
  // The absolute path of the existing file `path` names, with every
  // symbolic link followed, into *resolved.
  virtual int resolve(const char* path, std::string* resolved) = 0;
  // What the symbolic link at `path` points to, into *target; fails with
  // EINVAL when `path` is no link.
  virtual int read_link(const char* path, std::string* target) = 0;
  // 0 when this process may make and remove files in the folder at `path`.
  virtual int folder_writable(const char* path) = 0;
  // 0 when this process may write the file at `path` (asked without opening it).
  virtual int may_write(const char* path) = 0;

  // ---- the process
  // The permission bits a new file of this process leaves out (its umask),
  // into *mask, without changing them.
  virtual int creation_mask(uint32_t* mask) = 0;
};

// The file system the program runs on: the seam of this platform family
// (the other-POSIX seam on Linux too when the build asks for it with
// TOLVABSP_PORTABLE_POSIX_SEAM). Lives for the whole run.
IoSeam& io_system();

// The seams built for this platform, each living for the whole run: on
// Linux both POSIX ones, elsewhere the one of the family.
#if defined(_WIN32)
IoSeam& io_windows();
// The path the Windows seam hands the wide-character calls for the UTF-8
// `path`: made absolute, with the prefix that lifts the length limit; empty
// when `path` is no UTF-8.
std::wstring io_windows_path(const char* path);
#else
IoSeam& io_posix();
#if defined(__linux__)
IoSeam& io_linux();
#endif
#endif

// Owns one open handle and closes it through its seam when it goes, with
// errno as it was (a close on the way out does not change the reason a
// failure reports).
// REQUIRES: `handle` came from `io`, or is invalid.
class IoFile {
 public:
  IoFile(IoSeam& io, IoHandle handle) : io_(&io), handle_(handle) {}
  IoFile(const IoFile&) = delete;
  IoFile& operator=(const IoFile&) = delete;
  ~IoFile();

  bool valid() const { return handle_.valid(); }
  IoHandle handle() const { return handle_; }
  IoSeam& seam() const { return *io_; }  // the seam that opened it
  // Gives the handle up without closing it: its new owner closes it.
  IoHandle release() {
    const IoHandle handle = handle_;
    handle_ = IoHandle();
    return handle;
  }
  // Closes now; returns whether the close succeeded (true when none was open).
  bool close();

 private:
  IoSeam* io_;
  IoHandle handle_;
};
