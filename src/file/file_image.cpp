#include "file/file_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/console.h"

namespace {

std::string errno_text() { return std::strerror(errno); }

// Closes a descriptor through its seam when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd, IoSeam& io = io_posix()) : fd_(fd), io_(io) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ < 0) return;
    const int saved_errno = errno;  // a close on the way out must not change the reason reported
    io_.close(fd_);
    errno = saved_errno;
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || io_.close(fd) == 0;
  }

 private:
  int fd_;
  IoSeam& io_;
};

// Writes all bytes at the descriptor's position, resuming short and
// interrupted writes.
bool write_all(IoSeam& io, int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = io.write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole image at the descriptor's position, piece by piece.
bool write_image(IoSeam& io, int fd, const FileImage& image) {
  return image.for_each_piece([&](const uint8_t* data, size_t length) { return write_all(io, fd, data, length); });
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path resolves to, following symbolic links; a missing file
// resolves through its folder.
std::string resolve_target(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> full(::realpath(path.c_str(), nullptr), &std::free);
  if (full) return full.get();
  std::string link = path;
  for (int depth = 0; depth < 40; ++depth) {  // a dangling link names the file to create
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    target[n] = '\0';
    link = target[0] == '/' ? std::string(target) : folder_of(link) + "/" + target;
  }
  return link;
}

// ------------------------------------------------------------ signals
//
// While a commit has a named file that is not yet the target, SIGINT,
// SIGTERM and SIGHUP must remove it before the program ends; while the
// complete new file waits beside a linked target that is being rewritten,
// they must say where it is. A signal handler can reach only static
// storage, so this one record (one commit at a time) is the commit's
// only state outside it.

constexpr int kCommitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = 3;

enum SignalDuty : int { kDutyNone = 0, kDutyRemove = 1, kDutyTell = 2 };

struct SignalRecord {
  volatile sig_atomic_t duty = kDutyNone;
  int dirfd = -1;
  char name[NAME_MAX + 1] = {};  // the file to remove, in dirfd
  char message[2 * PATH_MAX + 256] = {};
  size_t message_length = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed[kSignalCount] = {};
};

SignalRecord g_signal_record;

extern "C" void commit_on_signal(int signal_number) {
  const int saved_errno = errno;
  SignalRecord& r = g_signal_record;
  if (r.duty == kDutyRemove) {
    ::unlinkat(r.dirfd, r.name, 0);
  } else if (r.duty == kDutyTell) {
    const char* text = r.message;
    size_t left = r.message_length;
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, text, left);
      if (n <= 0) break;
      text += n;
      left -= static_cast<size_t>(n);
    }
  }
  r.duty = kDutyNone;
  // End the way the signal would have ended the program without us.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kCommitSignals[i] == signal_number && r.installed[i]) ::sigaction(signal_number, &r.previous[i], nullptr);
  }
  ::raise(signal_number);
  errno = saved_errno;
}

sigset_t commit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCommitSignals) sigaddset(&set, s);
  return set;
}

// Installs the handler for the commit's lifetime, except for signals the
// program ignores; puts the previous handlers back on destruction.
class SignalGuard {
 public:
  explicit SignalGuard(int dirfd) {
    SignalRecord& r = g_signal_record;
    r.duty = kDutyNone;
    r.dirfd = dirfd;
    struct sigaction action {};
    action.sa_handler = commit_on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : kCommitSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < kSignalCount; ++i) {
      r.installed[i] = false;
      if (::sigaction(kCommitSignals[i], nullptr, &r.previous[i]) != 0) continue;
      if (!(r.previous[i].sa_flags & SA_SIGINFO) && r.previous[i].sa_handler == SIG_IGN) continue;
      r.installed[i] = ::sigaction(kCommitSignals[i], &action, nullptr) == 0;
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    SignalRecord& r = g_signal_record;
    r.duty = kDutyNone;
    for (int i = 0; i < kSignalCount; ++i) {
      if (r.installed[i]) ::sigaction(kCommitSignals[i], &r.previous[i], nullptr);
      r.installed[i] = false;
    }
  }

  // From now on a signal removes `name` (in the commit's folder).
  void remove_on_signal(const std::string& name) {
    SignalRecord& r = g_signal_record;
    r.duty = kDutyNone;
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    r.duty = kDutyRemove;
  }
  // From now on a signal prints `message` on standard error.
  void tell_on_signal(const std::string& message) {
    SignalRecord& r = g_signal_record;
    r.duty = kDutyNone;
    r.message_length = std::min(message.size(), sizeof r.message - 1);
    std::memcpy(r.message, message.data(), r.message_length);
    r.duty = kDutyTell;
  }
  void clear() { g_signal_record.duty = kDutyNone; }
};

// Holds SIGINT, SIGTERM and SIGHUP back while a name appears or disappears
// and the signal record learns of it, so the record always tells the truth.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = commit_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() {
    const int saved_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    errno = saved_errno;
  }

 private:
  sigset_t saved_;
};

// ------------------------------------------------------------ the commit

// Six letters or digits, different on every call.
std::string random_suffix() {
  static uint64_t counter = 0;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(::getpid()) << 16) ^ (++counter * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 33;  // a splitmix step spreads the bits
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kLetters[x % 62];
    x /= 62;
  }
  return suffix;
}

constexpr int kNameTries = 100;  // random names tried before a folder is given up as full of them

class Committer {
 public:
  Committer(IoSeam& io, const std::string& path, const FileImage& image, CommitReport* report)
      : io_(io), path_(path), image_(image), report_(report) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  bool run();

 private:
  // The target takes the new bytes in one of three ways.
  bool write_device();
  bool replace_by_rename();
  bool rewrite_linked();

  // Makes the new file in the folder, gives it the target's owner and group
  // (with `take_owner`) and `mode`, and writes and syncs the bytes into it:
  // unnamed where the file system allows, else under a temporary name, or
  // directly under `fixed_name` when one is given. Sets file_, and named_
  // for a named file.
  bool make_new_file(mode_t mode, bool take_owner, const std::string& fixed_name);
  // Names the unnamed new file `*name` in the folder; with `retry`, other
  // temporary names on a clash (*name is then the one given).
  bool link_new_file(std::string* name, bool retry);
  // Gives the new file the target's owner and group, or says why not.
  void keep_owner();

  // Failures that left the target as it was: nothing stays beside it.
  bool fail_untouched(const std::string& what);
  // Failures after the target changed, or after the new file is in place.
  bool fail_after(const std::string& what);

  std::string untouched_tail() const {
    return exists_ ? "; " + path_ + " is left as it was" : "; nothing is written";
  }
  std::string kept_exists() const {
    return "cannot make the new file beside it: " + kept_path_ +
           " already exists (an interrupted run leaves its complete result there)";
  }
  std::string temp_name() const { return std::string(kCommitTempPrefix) + random_suffix(); }

  IoSeam& io_;
  const std::string& path_;  // as the user named it, for messages
  const FileImage& image_;  // the bytes to put on disk
  CommitReport* report_;

  std::string target_;       // the file the path resolves to
  std::string folder_path_;  // its folder
  std::string base_;         // its name in the folder
  struct stat st_ {};        // the target as found
  bool exists_ = false;
  std::unique_ptr<Fd> folder_;
  std::unique_ptr<Fd> file_;  // the new file
  std::string named_;         // its name in the folder while it has one and is not the target
  std::string kept_path_;     // several links: where the complete copy waits, as the user can find it
  std::unique_ptr<SignalGuard> signals_;
};

bool Committer::run() {
  target_ = resolve_target(path_);
  folder_path_ = folder_of(target_);
  base_ = base_of(target_);
  if (io_.fstatat(AT_FDCWD, target_.c_str(), &st_, 0) == 0) {
    exists_ = true;
  } else if (errno != ENOENT) {
    report_->error = path_ + ": cannot examine it: " + errno_text() + "; nothing is written";
    return false;
  }
  if (exists_ && S_ISDIR(st_.st_mode)) {
    report_->error = path_ + " is a folder; nothing is written";
    return false;
  }
  if (exists_ && !S_ISREG(st_.st_mode)) return write_device();

  const int folder_fd = io_.open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder_fd < 0) {
    report_->error =
        path_ + ": cannot make the new file beside it: " + folder_path_ + ": " + errno_text() + untouched_tail();
    return false;
  }
  folder_ = std::make_unique<Fd>(folder_fd, io_);
  signals_ = std::make_unique<SignalGuard>(folder_fd);
  return exists_ && st_.st_nlink > 1 ? rewrite_linked() : replace_by_rename();
}

// A device (or pipe) cannot be replaced: its bytes are written into it.
bool Committer::write_device() {
  Fd fd(io_.open(target_.c_str(), O_WRONLY | O_CLOEXEC, 0), io_);
  if (fd.get() < 0) {
    report_->error = path_ + ": cannot open for writing: " + errno_text();
    return false;
  }
  if (!write_image(io_, fd.get(), image_) || !fd.close()) {
    report_->error = path_ + ": write failed: " + errno_text();
    return false;
  }
  return true;
}

bool Committer::make_new_file(mode_t mode, bool take_owner, const std::string& fixed_name) {
  int fd = io_.openat(folder_->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a name of our own from the start, removed on failure or signal.
    for (int tries = 0; fd < 0 && tries < kNameTries; ++tries) {
      const std::string name = fixed_name.empty() ? temp_name() : fixed_name;
      SignalsHeld held;
      fd = io_.openat(folder_->get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        named_ = name;
        signals_->remove_on_signal(name);
      } else if (errno != EEXIST || !fixed_name.empty()) {
        break;
      }
    }
  }
  if (fd < 0) {
    if (errno == EEXIST && !fixed_name.empty()) return fail_untouched(kept_exists());
    return fail_untouched("cannot make the new file beside it in " + folder_path_ + ": " + errno_text());
  }
  file_ = std::make_unique<Fd>(fd, io_);
  if (take_owner) keep_owner();
  // After the owner: a change of owner clears the set-id bits.
  if (io_.fchmod(fd, mode) != 0) return fail_untouched("cannot set permissions: " + errno_text());
  if (!write_image(io_, fd, image_)) return fail_untouched("write failed: " + errno_text());
  if (io_.fsync(fd) != 0) return fail_untouched("sync failed: " + errno_text());
  return true;
}

bool Committer::link_new_file(std::string* name, bool retry) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(file_->get());
  for (int tries = 0; tries < kNameTries; ++tries) {
    if (retry && tries > 0) *name = temp_name();
    SignalsHeld held;
    int linked = io_.linkat(AT_FDCWD, proc_path.c_str(), folder_->get(), name->c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {  // no /proc: the privileged way, where it is allowed
      linked = io_.linkat(file_->get(), "", folder_->get(), name->c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      named_ = *name;
      signals_->remove_on_signal(*name);
      return true;
    }
    if (errno != EEXIST || !retry) break;
  }
  return false;
}

void Committer::keep_owner() {
  if (io_.fchown(file_->get(), st_.st_uid, st_.st_gid) == 0) return;
  const std::string reason = errno_text();
  std::string kept = "its owner and group";
  // Not allowed to give the file away: the group alone may still be ours to keep.
  if (st_.st_uid != ::geteuid() && io_.fchown(file_->get(), static_cast<uid_t>(-1), st_.st_gid) == 0) {
    kept = "its owner";
  } else if (st_.st_uid == ::geteuid()) {
    kept = "its group";
  }
  std::string now;
  struct stat st {};
  if (io_.fstat(file_->get(), &st) == 0) {
    now = "; the rewritten file belongs to uid " + std::to_string(st.st_uid) + ", gid " + std::to_string(st.st_gid);
  }
  report_->warnings.push_back(path_ + ": cannot keep " + kept + " (uid " + std::to_string(st_.st_uid) + ", gid " +
                              std::to_string(st_.st_gid) + "): " + reason + now);
}

bool Committer::fail_untouched(const std::string& what) {
  report_->error = path_ + ": " + what + untouched_tail();
  SignalsHeld held;
  file_.reset();  // an unnamed file vanishes with its descriptor
  if (!named_.empty()) io_.unlinkat(folder_->get(), named_.c_str(), 0);
  named_.clear();
  signals_->clear();
  return false;
}

bool Committer::fail_after(const std::string& what) {
  report_->error = path_ + ": " + what;
  return false;
}

// One link: the complete new file takes the target's place in one rename.
bool Committer::replace_by_rename() {
  mode_t mode = 0666;
  if (exists_) {
    mode = st_.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (!make_new_file(mode, exists_, "")) return false;
  if (named_.empty()) {
    std::string name = temp_name();
    if (!link_new_file(&name, true)) return fail_untouched("cannot name the new file: " + errno_text());
  }
  if (!file_->close()) return fail_untouched("close failed: " + errno_text());
  {
    SignalsHeld held;
    if (io_.renameat(folder_->get(), named_.c_str(), folder_->get(), base_.c_str()) != 0) {
      return fail_untouched("rename failed: " + errno_text());
    }
    named_.clear();
    signals_->clear();
  }
  if (io_.fsync(folder_->get()) != 0) {
    return fail_after("the new file is in place, but syncing its folder failed: " + errno_text());
  }
  if (!folder_->close()) return fail_after("the new file is in place, but closing its folder failed: " + errno_text());
  return true;
}

// Several links: the inode stays, and a complete copy waits beside it.
bool Committer::rewrite_linked() {
  const std::string kept_name = base_ + kCommitKeptSuffix;
  // A path the user can follow: beside the name given, unless that is a symbolic link.
  struct stat link_st {};
  const bool given_is_link = ::lstat(path_.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode);
  kept_path_ = (given_is_link ? target_ : path_) + kCommitKeptSuffix;
  const std::string& kept_path = kept_path_;

  // The copy carries the target's permission bits (not its set-id bits):
  // it may become the user's file.
  if (!make_new_file(st_.st_mode & 0777, false, kept_name)) return false;
  if (named_.empty()) {
    std::string name = kept_name;
    if (!link_new_file(&name, false)) {
      if (errno == EEXIST) return fail_untouched(kept_exists());
      return fail_untouched("cannot name the new file " + kept_path + ": " + errno_text());
    }
  }
  if (!file_->close()) return fail_untouched("close failed: " + errno_text());
  if (io_.fsync(folder_->get()) != 0) return fail_untouched("sync failed: " + folder_path_ + ": " + errno_text());

  Fd target(io_.openat(folder_->get(), base_.c_str(), O_WRONLY | O_CLOEXEC, 0), io_);
  if (target.get() < 0) return fail_untouched("cannot open for writing: " + errno_text());
  const off_t size = static_cast<off_t>(image_.size());
  // Room for the new size before the first byte changes; file systems that
  // cannot reserve still have the complete copy beside the target.
  if (size > 0 && io_.fallocate(target.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return fail_untouched("no room for its new size (" + std::to_string(image_.size()) + " bytes): " + errno_text());
  }

  const std::string kept_tail = "; the complete new file is kept as " + kept_path;
  bool touched = false;
  int64_t done = 0;
  std::string failure;  // set when a write into the target failed
  image_.for_each_piece([&](const uint8_t* data, size_t length) {
    while (length > 0) {
      const ssize_t n = io_.pwrite(target.get(), data, length, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        failure = errno_text();
        return false;
      }
      if (!touched) {
        touched = true;
        SignalsHeld held;
        named_.clear();  // from here on the copy beside the target is the one complete file
        signals_->tell_on_signal("\n" + path_ + ": interrupted while it was rewritten" + kept_tail + "\n");
      }
      data += n;
      length -= static_cast<size_t>(n);
      done += n;
    }
    return true;
  });
  if (!failure.empty()) {
    if (!touched) return fail_untouched("write failed: " + failure);
    report_->kept = kept_path;
    return fail_after("write failed: " + failure + "; " + path_ + " is incomplete" + kept_tail);
  }
  if (!touched) {  // nothing to copy (an empty new file): the cut below is the first change
    SignalsHeld held;
    named_.clear();
    signals_->tell_on_signal("\n" + path_ + ": interrupted while it was rewritten" + kept_tail + "\n");
  }
  report_->kept = kept_path;
  if (io_.fsync(target.get()) != 0) return fail_after("sync failed: " + errno_text() + kept_tail);
  if (io_.ftruncate(target.get(), size) != 0) return fail_after("cannot cut it to size: " + errno_text() + kept_tail);
  if (io_.fsync(target.get()) != 0) return fail_after("sync failed: " + errno_text() + kept_tail);
  if (!target.close()) return fail_after("close failed: " + errno_text() + kept_tail);
  {
    SignalsHeld held;
    signals_->clear();
    if (io_.unlinkat(folder_->get(), kept_name.c_str(), 0) != 0) {
      return fail_after("the file is rewritten, but " + kept_path + " could not be removed: " + errno_text());
    }
  }
  report_->kept.clear();
  if (io_.fsync(folder_->get()) != 0) {
    return fail_after("the file is rewritten, but syncing its folder failed: " + errno_text());
  }
  if (!folder_->close()) return fail_after("the file is rewritten, but closing its folder failed: " + errno_text());
  return true;
}

}  // namespace

// ------------------------------------------------------------ the image

namespace {

constexpr int64_t kHugePage = 2 << 20;

}  // namespace

// Bytes taken without zero-filling them: only [0, used) is ever read.
struct FileImage::Chunk {
  // Room for `size` bytes (at least one). A large chunk is taken in huge
  // pages where the system allows: filling a whole file page by small page
  // costs a fault per 4 KiB, several times the copy itself. Its tail past
  // the last whole huge page stays in small pages, so no memory is wasted.
  explicit Chunk(int64_t size) : capacity(std::max<int64_t>(size, 1)) {
    void* room = nullptr;
    if (capacity >= kHugePage) {
      if (::posix_memalign(&room, kHugePage, static_cast<size_t>(capacity)) != 0) room = nullptr;
      // A hint: where it is refused the chunk is simply in small pages.
      if (room != nullptr) ::madvise(room, static_cast<size_t>(capacity / kHugePage * kHugePage), MADV_HUGEPAGE);
    } else {
      room = std::malloc(static_cast<size_t>(capacity));
    }
    if (room == nullptr) throw std::bad_alloc();  // as a vector of that size would
    bytes = static_cast<uint8_t*>(room);
    taken = true;
  }
  // The bytes of `filled`, kept where they are.
  explicit Chunk(std::vector<uint8_t>&& filled) : held(std::move(filled)) {
    bytes = held.data();
    capacity = used = static_cast<int64_t>(held.size());
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    if (taken) std::free(bytes);
  }

  uint8_t* bytes = nullptr;
  int64_t capacity = 0;
  int64_t used = 0;  // bytes filled; an extent ending here may grow into the rest

 private:
  bool taken = false;          // bytes were allocated here
  std::vector<uint8_t> held;   // or they are a vector's
};

namespace {

// A write smaller than this gets a chunk of this size, so that writes that
// follow it at the end of the image fill the same chunk.
constexpr int64_t kSmallChunk = 4096;
// Pieces at least this long are handed to a sink as they are; shorter ones
// and zero runs are gathered into a buffer of kGatherBytes first.
constexpr size_t kDirectPiece = 16 << 10;
constexpr size_t kGatherBytes = 256 << 10;

}  // namespace

bool FileImage::follows(const Extent& a, const Extent& b) {
  return a.chunk == b.chunk && (!a.chunk || a.at + a.length == b.at);
}

FileImage::FileImage(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)) {
  if (bytes.empty()) return;
  auto chunk = std::make_shared<Chunk>(std::move(bytes));
  size_ = meet_ = chunk->used;
  below_.push_back(Extent{0, size_, std::move(chunk), 0});
}

bool FileImage::load(const std::string& path, FileImage* image, std::string* error, IoSeam& io) {
  Fd fd(io.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0), io);
  if (fd.get() < 0) {
    *error = errno_text();
    return false;
  }
  // Read straight into one buffer; a regular file's size sizes it (one byte
  // more, so that the end shows without a copy), other files grow it.
  struct stat st {};
  int64_t room = 1 << 16;
  if (io.fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<int64_t>(st.st_size) + 1;
  auto chunk = std::make_shared<Chunk>(room);
  int64_t length = 0;
  for (;;) {
    if (length == chunk->capacity) {
      auto bigger = std::make_shared<Chunk>(chunk->capacity * 2);
      std::memcpy(bigger->bytes, chunk->bytes, static_cast<size_t>(length));
      chunk = std::move(bigger);
    }
    const ssize_t n = io.read(fd.get(), chunk->bytes + length, static_cast<size_t>(chunk->capacity - length));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text();
      return false;
    }
    if (n == 0) break;
    length += n;
  }
  chunk->used = length;
  FileImage loaded;
  loaded.name_ = path;
  if (length > 0) {
    loaded.below_.push_back(Extent{0, length, std::move(chunk), 0});
    loaded.size_ = loaded.meet_ = length;
  }
  *image = std::move(loaded);
  return true;
}

// Both searches gallop outward from the meeting place before they halve:
// the writer's copies read from just below the place of its last edit, so
// the extent is usually a step or two away.
size_t FileImage::below_index(int64_t offset) const {
  size_t bad = below_.size() - 1;  // the highest index known to start past offset
  if (below_[bad].start <= offset) return bad;
  size_t good = 0;  // below_[0] starts at 0
  for (size_t step = 1; bad > 0; step <<= 1) {
    const size_t probe = bad > step ? bad - step : 0;
    if (below_[probe].start <= offset) {
      good = probe;
      break;
    }
    bad = probe;
  }
  const auto it = std::upper_bound(below_.begin() + static_cast<ptrdiff_t>(good) + 1,
                                   below_.begin() + static_cast<ptrdiff_t>(bad), offset,
                                   [](int64_t value, const Extent& e) { return value < e.start; });
  return static_cast<size_t>(it - below_.begin()) - 1;
}

size_t FileImage::above_index(int64_t offset) const {
  size_t good = above_.size() - 1;  // above_.back() starts at the meeting place
  size_t bad = 0;
  bool found_bad = false;
  for (size_t step = 1; good > 0; step <<= 1) {
    const size_t probe = good > step ? good - step : 0;
    if (above_[probe].start > offset) {
      bad = probe;
      found_bad = true;
      break;
    }
    good = probe;
  }
  if (!found_bad) return good;
  const auto it = std::partition_point(above_.begin() + static_cast<ptrdiff_t>(bad) + 1,
                                       above_.begin() + static_cast<ptrdiff_t>(good),
                                       [&](const Extent& e) { return e.start > offset; });
  return static_cast<size_t>(it - above_.begin());
}

template <class F>
void FileImage::visit(int64_t offset, int64_t n, F&& f) const {
  if (offset < 0 || n <= 0 || offset >= size_) return;
  const int64_t end = std::min(size_, offset + n);
  // Hands f the part of e inside the range; false once the range is done.
  auto take = [&](const Extent& e) {
    const int64_t from = std::max(offset, e.start);
    const int64_t to = std::min(end, e.start + e.length);
    if (from < to && !f(e, from, to - from)) return false;
    return to < end;
  };
  if (offset < meet_) {
    for (auto it = below_.begin() + static_cast<ptrdiff_t>(below_index(offset)); it != below_.end(); ++it) {
      if (!take(*it)) return;
    }
    for (auto it_above = above_.rbegin(); it_above != above_.rend(); ++it_above) {
      if (!take(*it_above)) return;
    }
    return;
  }
  // above_ descends: walking it backwards goes up the image.
  const auto first = above_.begin() + static_cast<ptrdiff_t>(above_index(offset));
  for (auto it = std::make_reverse_iterator(first + 1); it != above_.rend(); ++it) {
    if (!take(*it)) return;
  }
}

void FileImage::cut(int64_t offset) {
  while (meet_ > offset) {
    Extent& e = below_.back();
    if (e.start >= offset) {
      meet_ = e.start;
      above_.push_back(std::move(e));
      below_.pop_back();
    } else {
      Extent high = e;
      high.start = offset;
      high.length = e.start + e.length - offset;
      if (high.chunk) high.at += offset - e.start;
      e.length = offset - e.start;
      above_.push_back(std::move(high));
      meet_ = offset;
    }
  }
  while (meet_ < offset) {
    Extent& e = above_.back();
    const int64_t e_end = e.start + e.length;
    if (e_end <= offset) {
      meet_ = e_end;
      below_.push_back(std::move(e));
      above_.pop_back();
    } else {
      Extent low = e;
      low.length = offset - e.start;
      if (e.chunk) e.at += offset - e.start;
      e.length = e_end - offset;
      e.start = offset;
      below_.push_back(std::move(low));
      meet_ = offset;
    }
  }
}

void FileImage::push_above(Extent x) {
  if (!above_.empty()) {
    Extent& top = above_.back();
    if (x.start + x.length == top.start && follows(x, top)) {
      top.start = x.start;
      top.at = x.at;
      top.length += x.length;
      return;
    }
  }
  above_.push_back(std::move(x));
}

void FileImage::splice(int64_t offset, int64_t n) {
  if (offset > size_) {  // the gap reads as zeros
    cut(size_);
    Extent zeros{size_, offset - size_, nullptr, 0};
    if (!below_.empty() && !below_.back().chunk) {
      below_.back().length += zeros.length;
    } else {
      below_.push_back(std::move(zeros));
    }
    size_ = meet_ = offset;
  }
  cut(offset);
  const int64_t end = offset + n;
  // Drop what [offset, end) held; an extent running past end keeps its rest.
  while (!above_.empty() && above_.back().start < end) {
    Extent& top = above_.back();
    const int64_t top_end = top.start + top.length;
    if (top_end <= end) {
      above_.pop_back();
      continue;
    }
    if (top.chunk) top.at += end - top.start;
    top.length = top_end - end;
    top.start = end;
    break;
  }
  size_ = std::max(size_, end);
  int64_t start = end;
  for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
    start -= it->length;
    it->start = start;
    push_above(std::move(*it));
  }
  pieces_.clear();
  // The meeting place stays at the edit, where the next one is likely.
  if (!below_.empty() && !above_.empty()) {
    if (follows(below_.back(), above_.back())) {
      Extent x = std::move(below_.back());
      below_.pop_back();
      meet_ = x.start;
      push_above(std::move(x));
    }
  }
}

FileImage::Extent* FileImage::last_extent() {
  if (!above_.empty()) return &above_.front();
  return below_.empty() ? nullptr : &below_.back();
}

void FileImage::changed() const {
  if (!flat_made_ && flat_.capacity() == 0) return;
  std::vector<uint8_t>().swap(flat_);
  flat_made_ = false;
}

const std::vector<uint8_t>& FileImage::bytes() const {
  if (!flat_made_) {
    flat_.resize(static_cast<size_t>(size_));
    read_at(0, flat_.data(), flat_.size());
    flat_made_ = true;
  }
  return flat_;
}

void FileImage::seek(int64_t offset) {
  if (offset >= 0) pos_ = offset;
}

size_t FileImage::read_at(int64_t offset, void* dst, size_t n) const {
  if (offset < 0 || offset >= size_ || n == 0) return 0;
  const size_t count = std::min(n, static_cast<size_t>(size_ - offset));
  uint8_t* out = static_cast<uint8_t*>(dst);
  visit(offset, static_cast<int64_t>(count), [&](const Extent& e, int64_t from, int64_t length) {
    const size_t k = static_cast<size_t>(length);
    if (e.chunk) {
      std::memcpy(out, e.chunk->bytes + e.at + (from - e.start), k);
    } else {
      std::memset(out, 0, k);
    }
    out += k;
    return true;
  });
  return count;
}

size_t FileImage::read(void* dst, size_t n) {
  const size_t count = read_at(pos_, dst, n);
  pos_ += static_cast<int64_t>(count);
  return count;
}

void FileImage::write(const void* src, size_t n) {
  if (n == 0) return;
  changed();
  const int64_t length = static_cast<int64_t>(n);
  const int64_t end = pos_ + length;
  // A chunk that nothing else refers to may take the bytes where it is.
  if (pos_ < size_) {
    const int64_t at = pos_;
    Extent* e = at < meet_ ? &below_[below_index(at)] : &above_[above_index(at)];
    if (e->chunk && e->chunk.use_count() == 1 && end <= e->start + e->length) {
      std::memcpy(e->chunk->bytes + e->at + (at - e->start), src, n);
      pos_ = end;
      return;
    }
  } else if (pos_ == size_) {
    // Only the chunk's one owner appends: an extent of another image may end
    // at `used` too, and that image may be another thread's.
    Extent* e = last_extent();
    if (e != nullptr && e->chunk && e->chunk.use_count() == 1 && e->at + e->length == e->chunk->used &&
        length <= e->chunk->capacity - e->chunk->used) {
      std::memcpy(e->chunk->bytes + e->chunk->used, src, n);
      e->chunk->used += length;
      e->length += length;
      size_ = pos_ = end;
      return;
    }
  }
  auto chunk = std::make_shared<Chunk>(std::max(length, kSmallChunk));
  std::memcpy(chunk->bytes, src, n);
  chunk->used = length;
  pieces_.push_back(Extent{0, length, std::move(chunk), 0});
  splice(pos_, length);
  pos_ = end;
}

void FileImage::copy_from(const FileImage& from, int64_t from_offset, size_t n) {
  if (n == 0) return;
  int64_t available = 0;
  if (from_offset >= 0 && from_offset < from.size()) {
    available = std::min(static_cast<int64_t>(n), from.size() - from_offset);
  }
  // The source as it is now: references to its chunks, which no later write
  // changes (a chunk with several references is never written in place).
  from.visit(from_offset, available, [&](const Extent& e, int64_t at, int64_t length) {
    Extent piece{0, length, e.chunk, e.chunk ? e.at + (at - e.start) : 0};
    if (!pieces_.empty() && follows(pieces_.back(), piece)) {
      pieces_.back().length += length;
    } else {
      pieces_.push_back(std::move(piece));
    }
    return true;
  });
  const int64_t zeros = static_cast<int64_t>(n) - available;  // what lies past the source's end
  if (zeros > 0) {
    if (!pieces_.empty() && !pieces_.back().chunk) {
      pieces_.back().length += zeros;
    } else {
      pieces_.push_back(Extent{0, zeros, nullptr, 0});
    }
  }
  changed();
  splice(pos_, static_cast<int64_t>(n));
  pos_ += static_cast<int64_t>(n);
}

void FileImage::truncate() {
  changed();
  below_.clear();
  above_.clear();
  meet_ = size_ = pos_ = 0;
}

bool FileImage::for_each_piece(const std::function<bool(const uint8_t* data, size_t length)>& sink) const {
  std::unique_ptr<uint8_t[]> gathered;
  size_t held = 0;
  bool taken = true;
  auto flush = [&] {
    const size_t k = held;
    held = 0;
    return k == 0 || sink(gathered.get(), k);
  };
  visit(0, size_, [&](const Extent& e, int64_t from, int64_t length) {
    const uint8_t* data = e.chunk ? e.chunk->bytes + e.at + (from - e.start) : nullptr;
    size_t left = static_cast<size_t>(length);
    if (data != nullptr && left >= kDirectPiece) {
      taken = flush() && sink(data, left);
      return taken;
    }
    while (left > 0) {
      if (!gathered) gathered.reset(new uint8_t[kGatherBytes]);
      const size_t k = std::min(left, kGatherBytes - held);
      if (data != nullptr) {
        std::memcpy(gathered.get() + held, data, k);
        data += k;
      } else {
        std::memset(gathered.get() + held, 0, k);
      }
      held += k;
      left -= k;
      if (held == kGatherBytes && !(taken = flush())) return false;
    }
    return true;
  });
  return taken && flush();
}

bool file_commit(const std::string& path, const FileImage& image, CommitReport* report, IoSeam& io) {
  *report = CommitReport();
  Committer committer(io, path, image, report);
  return committer.run();
}

bool file_commit(const std::string& path, const FileImage& image, std::string* error) {
  CommitReport report;
  const bool committed = file_commit(path, image, &report);
  for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
  *error = report.error;
  return committed;
}

bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, CommitReport* report, IoSeam& io) {
  return file_commit(path, FileImage(path, bytes), report, io);
}

bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return file_commit(path, FileImage(path, bytes), error);
}

bool file_same(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool file_writable(const std::string& path) {
  const std::string target = resolve_target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    Fd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0;
  }
  return ::access(folder_of(target).c_str(), W_OK | X_OK) == 0;
}
