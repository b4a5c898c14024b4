// The Windows seam. Paths are UTF-8 and reach the system through the
// wide-character calls, made absolute and prefixed with \\?\ so that no
// length limit but the system's own applies. Every file is opened sharing
// reading, writing and deletion, so that the program never stands in the
// way of its own replace, nor of another program's reading. A handle names
// an entry of the seam's table: the system's handle and, for a folder, its
// path, under which the operations "in a folder" name their files.
//
// What Windows keeps of a file and the POSIX calls describe otherwise:
// - no owner or group the program can give away: a file is reported as
//   owned by 0:0, and giving it that owner succeeds; its access list comes
//   from its folder;
// - the permission bits are the read-only attribute: 0444 when set, else
//   0666 (a folder is 0777);
// - no extended attributes (ENOTSUP) and no inode flags (ENOTTY);
// - no holes: a file's blocks are its size in 512-byte units;
// - the lock is a byte range far past the end of the file, which no read or
//   write of the file meets;
// - a folder's names need no sync of their own: the replace is written
//   through.
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io_seam.h"

namespace {

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EIO;
  }
}

// Fails the current operation with the system's last error.
int fail_last() {
  errno = errno_of(::GetLastError());
  return -1;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

std::wstring wide_of(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return std::wstring();
  const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (wide <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out.data(), wide);
  return out;
}

std::string utf8_of(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The rename of Windows 10 (version 1607) and later, named here since the
// headers name it only for programs that need that version: a rename that
// may replace a file open elsewhere, as POSIX renames do.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};

// Nanoseconds since 1970 of a time in 100-ns units since 1601.
int64_t unix_ns(const FILETIME& t) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

// What the system says of an open file; `as_link`: a reparse point is a
// link (the handle was opened on the link itself).
int stat_of(HANDLE handle, IoStat* st, bool as_link) {
  *st = IoStat();
  if (::GetFileType(handle) != FILE_TYPE_DISK) {  // a console, a pipe, NUL
    st->type = IoType::kOther;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info {};
  if (!::GetFileInformationByHandle(handle, &info)) return fail_last();
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (as_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    st->type = IoType::kLink;
  } else {
    st->type = folder ? IoType::kFolder : IoType::kRegular;
  }
  st->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st->links = info.nNumberOfLinks;
  st->mode = folder ? 0777 : (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  st->device = info.dwVolumeSerialNumber;
  st->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st->modified_ns = unix_ns(info.ftLastWriteTime);
  st->blocks = (st->size + 511) / 512;
  return 0;
}

class IoWindows final : public IoSeam {
 public:
  IoHandle open(const char* path, IoOpen how) override { return open_wide(io_windows_path(path), how); }
  IoHandle open_in(IoHandle folder, const char* name, IoOpen how) override {
    const std::wstring path = path_in(folder, name);
    if (path.empty()) return IoHandle();
    return open_wide(path, how);
  }
  IoHandle create_in(IoHandle folder, const char* name) override {
    const std::wstring path = path_in(folder, name);
    if (path.empty()) return IoHandle();
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      fail_last();
      return IoHandle();
    }
    return add(h, std::wstring(), false, GENERIC_READ | GENERIC_WRITE);
  }
  IoHandle create_unnamed(IoHandle) override {  // Windows has no unnamed files
    errno = EOPNOTSUPP;
    return IoHandle();
  }
  int name_in(IoHandle, IoHandle, const char*) override { return fail_with(EOPNOTSUPP); }
  int close(IoHandle file) override {
    HANDLE h = INVALID_HANDLE_VALUE;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      const auto it = opens_.find(file.value());
      if (it == opens_.end()) return fail_with(EBADF);
      h = it->second.handle;
      opens_.erase(it);
    }
    return ::CloseHandle(h) ? 0 : fail_last();
  }

  ssize_t read(IoHandle file, void* dst, size_t n) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    DWORD got = 0;
    if (!::ReadFile(h, dst, clamp(n), &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer has gone: the end
      return fail_last();
    }
    return static_cast<ssize_t>(got);
  }
  ssize_t read_at(IoHandle file, void* dst, size_t n, int64_t offset) override {
    return at_offset(file, offset, true, [&](HANDLE h, OVERLAPPED* at, DWORD* done) {
      return ::ReadFile(h, dst, clamp(n), done, at);
    });
  }
  // No copy inside the system here: the caller reads and writes.
  ssize_t copy_range(IoHandle, int64_t, IoHandle, int64_t, size_t) override { return fail_with(ENOSYS); }
  ssize_t write(IoHandle file, const void* src, size_t n) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    DWORD put = 0;
    if (!::WriteFile(h, src, clamp(n), &put, nullptr)) return fail_last();
    return static_cast<ssize_t>(put);
  }
  ssize_t write_at(IoHandle file, const void* src, size_t n, int64_t offset) override {
    return at_offset(file, offset, false, [&](HANDLE h, OVERLAPPED* at, DWORD* done) {
      return ::WriteFile(h, src, clamp(n), done, at);
    });
  }
  int sync(IoHandle file) override {
    const Open* o = find(file);
    if (o == nullptr) return fail_with(EBADF);
    if (o->folder || ::GetFileType(o->handle) != FILE_TYPE_DISK) return 0;
    return ::FlushFileBuffers(o->handle) ? 0 : fail_last();
  }
  int file_stat(IoHandle file, IoStat* st) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    return stat_of(h, st, false);
  }
  int set_owner(IoHandle file, uint32_t owner, uint32_t group) override {
    if (system_handle(file) == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    const bool as_reported = (owner == 0 || owner == static_cast<uint32_t>(-1)) &&
                             (group == 0 || group == static_cast<uint32_t>(-1));
    return as_reported ? 0 : fail_with(EPERM);
  }
  int set_mode(IoHandle file, uint32_t mode) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    FILE_BASIC_INFO basic {};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return fail_last();
    DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    attributes = (mode & 0222) ? attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)
                               : attributes | FILE_ATTRIBUTE_READONLY;
    if (attributes == (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL))) return 0;
    std::memset(&basic, 0, sizeof basic);  // times of 0 stay as they are
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : fail_last();
  }
  int reserve(IoHandle file, int64_t length) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    FILE_ALLOCATION_INFO room {};
    room.AllocationSize.QuadPart = length;
    if (::SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room)) return 0;
    // A file system that takes no allocation size (wine's, some network shares).
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
      return fail_with(EOPNOTSUPP);
    }
    return fail_with(errno_of(error));
  }
  int truncate(IoHandle file, int64_t length) override {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    FILE_END_OF_FILE_INFO end {};
    end.EndOfFile.QuadPart = length;
    return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : fail_last();
  }
  int lock(IoHandle file) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = opens_.find(file.value());
    if (it == opens_.end()) return fail_with(EBADF);
    if (lock_handle(it->second.handle) != 0) return -1;
    it->second.locked = true;
    return 0;
  }
  int list_attributes(IoHandle, std::vector<std::string>*) override { return fail_with(ENOTSUP); }
  int get_attribute(IoHandle, const char*, std::vector<uint8_t>*) override { return fail_with(ENOTSUP); }
  int set_attribute(IoHandle, const char*, const std::vector<uint8_t>&) override { return fail_with(ENOTSUP); }
  int remove_attribute(IoHandle, const char*) override { return fail_with(ENOTSUP); }
  int get_flags(IoHandle, uint32_t*) override { return fail_with(ENOTTY); }
  int set_flags(IoHandle, uint32_t) override { return fail_with(ENOTTY); }

  int rename_in(IoHandle folder, const char* from, const char* to) override {
    const std::wstring source = path_in(folder, from);
    const std::wstring target = path_in(folder, to);
    if (source.empty() || target.empty()) return -1;
    // Other programs (a virus scanner, a file indexer, the editor) open a
    // fresh file for a moment: the replace is tried again for a while.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
      const DWORD error = ::GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
        return fail_with(errno_of(error));
      }
      // The target is open (this run's own lock holds it): where the file
      // system lets a rename replace an open file, as POSIX does, it does;
      // elsewhere this seam's own handles of it are put aside for the move.
      if (replace_open_target(source, target)) return 0;
      if (move_past_own_handles(source, target)) return 0;
      if (std::chrono::steady_clock::now() - start >= kRenameRetry) return fail_with(errno_of(error));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int remove_in(IoHandle folder, const char* name) override {
    const std::wstring path = path_in(folder, name);
    if (path.empty()) return -1;
    return ::DeleteFileW(path.c_str()) ? 0 : fail_last();
  }
  int list_in(IoHandle folder, std::vector<std::string>* names) override {
    const Open* o = find(folder);
    if (o == nullptr || !o->folder) return fail_with(EBADF);
    const std::wstring pattern = o->path + L"\\*";
    WIN32_FIND_DATAW entry {};
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    names->clear();
    if (search == INVALID_HANDLE_VALUE) {
      return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : fail_last();
    }
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names->push_back(utf8_of(name.data(), name.size()));
    } while (::FindNextFileW(search, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : fail_with(errno_of(error));
  }

  int path_stat(const char* path, IoStat* st) override { return stat_path(path, st, false); }
  int link_stat(const char* path, IoStat* st) override { return stat_path(path, st, true); }
  int resolve(const char* path, std::string* resolved) override {
    const std::wstring wide = io_windows_path(path);
    if (wide.empty()) return fail_with(ENOENT);
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last();
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetFinalPathNameByHandleW(h, full.data(), static_cast<DWORD>(full.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) {
        const int result = fail_last();
        ::CloseHandle(h);
        return result;
      }
      if (n < full.size()) {
        full.resize(n);
        break;
      }
      full.resize(n + 1);
    }
    ::CloseHandle(h);
    // The path as a user writes it; the seam puts the prefix back itself.
    if (starts_with(full, L"\\\\?\\UNC\\")) {
      full = L"\\\\" + full.substr(8);
    } else if (starts_with(full, L"\\\\?\\")) {
      full = full.substr(4);
    }
    *resolved = utf8_of(full.data(), full.size());
    return 0;
  }
  int read_link(const char*, std::string*) override { return fail_with(EINVAL); }  // resolve follows links
  int folder_writable(const char* path) override {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : fail_with(ENOTDIR);
  }
  int may_write(const char* path) override {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail_with(EISDIR);
    return (attributes & FILE_ATTRIBUTE_READONLY) ? fail_with(EACCES) : 0;
  }

  int creation_mask(uint32_t* mask) override {
    *mask = 0;  // a new file's access comes from its folder
    return 0;
  }

 private:
  static constexpr auto kRenameRetry = std::chrono::milliseconds(1000);

  // A read or write (call(handle, overlapped, &bytes done)) at `offset`. It
  // moves a synchronous handle's position, which is put back (calls at
  // offsets from other threads never use the position). A read at or past
  // the end reads 0 bytes.
  template <class Call>
  ssize_t at_offset(IoHandle file, int64_t offset, bool reading, Call&& call) {
    const HANDLE h = system_handle(file);
    if (h == INVALID_HANDLE_VALUE) return fail_with(EBADF);
    LARGE_INTEGER zero {}, position {};
    if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return fail_last();
    OVERLAPPED at {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD done = 0;
    const BOOL ok = call(h, &at, &done);
    const DWORD error = ::GetLastError();
    ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    if (!ok) return reading && error == ERROR_HANDLE_EOF ? 0 : fail_with(errno_of(error));
    return static_cast<ssize_t>(done);
  }

  struct Open {
    HANDLE handle;
    std::wstring path;  // a folder's, to name its files by
    bool folder;
    DWORD access = 0;     // what a file was opened for
    bool locked = false;  // this handle holds the file's lock
  };

  static DWORD clamp(size_t n) { return n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n); }

  static DWORD attributes_of(const char* path) {
    const std::wstring wide = io_windows_path(path);
    if (wide.empty()) {
      errno = ENOENT;
      return INVALID_FILE_ATTRIBUTES;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail_last();
    return attributes;
  }

  static int stat_path(const char* path, IoStat* st, bool as_link) {
    const std::wstring wide = io_windows_path(path);
    if (wide.empty()) return fail_with(ENOENT);
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (as_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last();
    const int result = stat_of(h, st, as_link);
    const int saved_errno = errno;
    ::CloseHandle(h);
    errno = saved_errno;
    return result;
  }

  // Renames over a target that is open elsewhere, with POSIX semantics
  // (Windows 10 and later, on NTFS); false where the system cannot.
  static bool replace_open_target(const std::wstring& source, const std::wstring& target) {
    const HANDLE h = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<uint8_t> room(sizeof(RenameInfoEx) + name_bytes);
    auto* info = reinterpret_cast<RenameInfoEx*>(room.data());
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->root = nullptr;
    info->name_bytes = static_cast<DWORD>(name_bytes);
    std::memcpy(info->name, target.data(), name_bytes);
    const bool renamed =
        ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(room.size())) != 0;
    ::CloseHandle(h);
    return renamed;
  }

  // Closes this seam's handles of the file at `target`, moves `source` over
  // it, and opens them again on the file now under that name, with its
  // lock taken again where one was held (the hold of the run passes to the
  // new file). Where the move still fails they are opened again on the old
  // file. False when this seam holds no handle of the target, or the move
  // failed.
  bool move_past_own_handles(const std::wstring& source, const std::wstring& target) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const HANDLE probe = ::CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION wanted {};
    const bool known = ::GetFileInformationByHandle(probe, &wanted) != 0;
    ::CloseHandle(probe);
    if (!known) return false;
    std::vector<Open*> aside;
    for (auto& [value, o] : opens_) {
      BY_HANDLE_FILE_INFORMATION info {};
      if (o.folder || !::GetFileInformationByHandle(o.handle, &info)) continue;
      if (info.dwVolumeSerialNumber == wanted.dwVolumeSerialNumber && info.nFileIndexHigh == wanted.nFileIndexHigh &&
          info.nFileIndexLow == wanted.nFileIndexLow) {
        aside.push_back(&o);
      }
    }
    if (aside.empty()) return false;
    for (Open* o : aside) ::CloseHandle(o->handle);
    const bool moved =
        ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    const DWORD error = ::GetLastError();
    for (Open* o : aside) {
      o->handle = ::CreateFileW(target.c_str(), o->access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
      if (o->handle != INVALID_HANDLE_VALUE && o->locked) o->locked = lock_handle(o->handle) == 0;
    }
    ::SetLastError(error);
    return moved;
  }

  static int lock_handle(HANDLE h) {
    // One byte near the top of the offsets a file can have: Windows' locks
    // bar reads and writes of the range they cover, and no file reaches it.
    OVERLAPPED at {};
    at.Offset = 0xfffffffeu;
    at.OffsetHigh = 0x7fffffffu;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return fail_with(EWOULDBLOCK);
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return fail_with(ENOLCK);
    return fail_with(errno_of(error));
  }

  IoHandle open_wide(const std::wstring& path, IoOpen how) {
    if (path.empty()) {
      errno = ENOENT;
      return IoHandle();
    }
    DWORD access = GENERIC_READ;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (how == IoOpen::kWrite) access = GENERIC_WRITE;
    if (how == IoOpen::kFolder) {
      access = FILE_LIST_DIRECTORY;
      flags = FILE_FLAG_BACKUP_SEMANTICS;
    }
    const HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      fail_last();
      return IoHandle();
    }
    if (how == IoOpen::kFolder) {
      BY_HANDLE_FILE_INFORMATION info {};
      if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        errno = ENOTDIR;
        return IoHandle();
      }
    }
    return add(h, how == IoOpen::kFolder ? path : std::wstring(), how == IoOpen::kFolder, access);
  }

  IoHandle add(HANDLE h, std::wstring path, bool folder, DWORD access) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const intptr_t value = next_++;
    opens_.emplace(value, Open{h, std::move(path), folder, access, false});
    return IoHandle(value);
  }

  // The entry of an open handle, or null. Entries do not move while open.
  const Open* find(IoHandle handle) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = opens_.find(handle.value());
    return it == opens_.end() ? nullptr : &it->second;
  }

  HANDLE system_handle(IoHandle handle) {
    const Open* o = find(handle);
    return o == nullptr ? INVALID_HANDLE_VALUE : o->handle;
  }

  // The path of `name` in the open folder; empty (errno set) when there is none.
  std::wstring path_in(IoHandle folder, const char* name) {
    const Open* o = find(folder);
    if (o == nullptr || !o->folder) {
      errno = EBADF;
      return std::wstring();
    }
    const std::wstring wide = wide_of(name);
    if (wide.empty()) {
      errno = ENOENT;
      return std::wstring();
    }
    return o->path + L"\\" + wide;
  }

  std::mutex mutex_;
  std::map<intptr_t, Open> opens_;
  intptr_t next_ = 3;
};

}  // namespace

std::wstring io_windows_path(const char* path) {
  std::wstring wide = wide_of(path);
  if (wide.empty()) return wide;
  if (starts_with(wide, L"\\\\?\\")) return wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::wstring();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) return full;  // a device
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

IoSeam& io_windows() {
  static IoWindows instance;
  return instance;
}
