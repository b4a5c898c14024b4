// The Linux seam: the POSIX one, with the new file unnamed until it is
// complete (O_TMPFILE, named through /proc), room reserved without a change
// of size (fallocate), bytes copied inside the kernel (copy_file_range),
// the extended attributes (the ACL among them) and the inode flags kept.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_posix.h"

namespace {

// The IoFlag bits and the inode flags they stand for.
struct FlagBit {
  uint32_t io;
  int inode;
};
// Both flag methods walk this table, so a row added here is read and written alike. An inode flag
// without a row is not reported by get_flags and is left as it stands by set_flags.
constexpr FlagBit kFlagBits[] = {
    {kIoFlagNoDump, FS_NODUMP_FL}, {kIoFlagNoAtime, FS_NOATIME_FL},     {kIoFlagSync, FS_SYNC_FL},
    {kIoFlagNoCow, FS_NOCOW_FL},   {kIoFlagCompress, FS_COMPR_FL}, {kIoFlagNoCompress, FS_NOCOMP_FL},
};

class IoLinux final : public IoPosix {
 public:
  IoHandle create_unnamed(IoHandle folder) override {
    // O_TMPFILE takes a directory, hence "." relative to the folder's descriptor. O_EXCL is left
    // out because it would forbid name_in from linking the file later.
    return handle_of(::openat(descriptor(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  }
  int name_in(IoHandle file, IoHandle folder, const char* name) override {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(descriptor(file));
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
    // behind it. An existing name is not replaced: linkat fails with EEXIST.
    const int linked = ::linkat(AT_FDCWD, proc_path.c_str(), descriptor(folder), name, AT_SYMLINK_FOLLOW);
    // ENOENT is also what a missing /proc gives, so only then is the descriptor linked directly,
    // which may need a privilege.
    if (linked == 0 || errno != ENOENT) return linked;
    return ::linkat(descriptor(file), "", descriptor(folder), name, AT_EMPTY_PATH);
  }
  ssize_t copy_range(IoHandle from, int64_t from_offset, IoHandle to, int64_t to_offset, size_t n) override {
    // The kernel advances these local copies, so neither file's own position moves. The result may
    // be less than n, and the caller has to go on from there.
    auto in = static_cast<off_t>(from_offset);
    auto out = static_cast<off_t>(to_offset);
    return ::copy_file_range(descriptor(from), &in, descriptor(to), &out, n, 0);
  }
  int reserve(IoHandle file, int64_t length) override {
    return ::fallocate(descriptor(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  }
  int list_attributes(IoHandle file, std::vector<std::string>* names) override {
    std::vector<char> text;
    for (;;) {  // the list can grow between asking its size and reading it
      const ssize_t size = ::flistxattr(descriptor(file), nullptr, 0);
      if (size < 0) return -1;
      // The extra byte keeps the buffer from being empty: with size 0 the second call would only
      // report a length and fill nothing.
      text.resize(static_cast<size_t>(size) + 1);
      const ssize_t n = ::flistxattr(descriptor(file), text.data(), text.size());
      if (n < 0 && errno == ERANGE) continue;
      if (n < 0) return -1;
      names->clear();
      // Names come back to back, each ended by a zero byte: for "user.a" and "user.b", n is 14 and
      // `at` goes 0, 7, 14.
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
      // One byte more than asked for, as in list_attributes; the resize after the read cuts the
      // value to its true length, which may be 0.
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
    // Starting from the inode's present flags keeps those outside the table. With only kIoFlagSync
    // asked for, FS_SYNC_FL is set and the other five are cleared.
    for (const FlagBit& bit : kFlagBits) wanted = (flags & bit.io) ? wanted | bit.inode : wanted & ~bit.inode;
    // Without a difference the setting call is skipped, so a file system that would refuse it
    // causes no failure.
    if (wanted == inode_flags) return 0;
    return ::ioctl(descriptor(file), FS_IOC_SETFLAGS, &wanted);
  }
};

}  // namespace

IoSeam& io_linux() {
  static IoLinux instance;
  return instance;
}
