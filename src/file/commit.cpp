#include "file/commit.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "file/signals.h"

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes all bytes at the file's position, resuming short and interrupted
// writes.
bool write_all(IoSeam& io, IoHandle file, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = io.write(file, data, length);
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

// Writes the whole image at the file's position, piece by piece.
bool write_image(IoSeam& io, IoHandle file, const FileImage& image) {
  return image.for_each_piece([&](const uint8_t* data, size_t length) { return write_all(io, file, data, length); });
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
std::string resolve_target(IoSeam& io, const std::string& path) {
  std::string full;
  if (io.resolve(path.c_str(), &full) == 0) return full;
  std::string link = path;
  for (int depth = 0; depth < 40; ++depth) {  // a dangling link names the file to create
    std::string target;
    if (io.read_link(link.c_str(), &target) != 0) break;
    link = !target.empty() && target[0] == '/' ? target : folder_of(link) + "/" + target;
  }
  return link;
}

// Six letters or digits, different on every call.
std::string random_suffix() {
  static uint64_t counter = 0;
  const auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto steady = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const int here = 0;  // where the stack lies differs from run to run
  uint64_t x = wall ^ (steady << 21) ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&here)) << 7) ^
               (++counter * 0x9e3779b97f4a7c15ULL);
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
  bool make_new_file(uint32_t mode, bool take_owner, const std::string& fixed_name);
  // Names the unnamed new file `*name` in the folder; with `retry`, other
  // temporary names on a clash (*name is then the one given).
  bool link_new_file(std::string* name, bool retry);
  // Gives the new file the target's owner and group, or says why not.
  void keep_owner();
  // From now on a signal removes `name`, a name in the folder.
  void remove_on_signal(const std::string& name) {
    signals_->remove_on_signal(folder_path_ == "/" ? "/" + name : folder_path_ + "/" + name);
  }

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
  IoStat st_;                // the target as found
  bool exists_ = false;
  std::unique_ptr<IoFile> folder_;
  std::unique_ptr<IoFile> file_;  // the new file
  std::string named_;             // its name in the folder while it has one and is not the target
  std::string kept_path_;         // several links: where the complete copy waits, as the user can find it
  std::unique_ptr<CommitSignals> signals_;
};

bool Committer::run() {
  target_ = resolve_target(io_, path_);
  folder_path_ = folder_of(target_);
  base_ = base_of(target_);
  if (io_.path_stat(target_.c_str(), &st_) == 0) {
    exists_ = true;
  } else if (errno != ENOENT) {
    report_->error = path_ + ": cannot examine it: " + errno_text() + "; nothing is written";
    return false;
  }
  if (exists_ && st_.type == IoType::kFolder) {
    report_->error = path_ + " is a folder; nothing is written";
    return false;
  }
  if (exists_ && st_.type != IoType::kRegular) return write_device();

  const IoHandle folder = io_.open(folder_path_.c_str(), IoOpen::kFolder);
  if (!folder.valid()) {
    report_->error =
        path_ + ": cannot make the new file beside it: " + folder_path_ + ": " + errno_text() + untouched_tail();
    return false;
  }
  folder_ = std::make_unique<IoFile>(io_, folder);
  signals_ = std::make_unique<CommitSignals>();
  return exists_ && st_.links > 1 ? rewrite_linked() : replace_by_rename();
}

// A device (or pipe) cannot be replaced: its bytes are written into it.
bool Committer::write_device() {
  IoFile device(io_, io_.open(target_.c_str(), IoOpen::kWrite));
  if (!device.valid()) {
    report_->error = path_ + ": cannot open for writing: " + errno_text();
    return false;
  }
  if (!write_image(io_, device.handle(), image_) || !device.close()) {
    report_->error = path_ + ": write failed: " + errno_text();
    return false;
  }
  return true;
}

bool Committer::make_new_file(uint32_t mode, bool take_owner, const std::string& fixed_name) {
  IoHandle made = io_.create_unnamed(folder_->handle());
  if (!made.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a name of our own from the start, removed on failure or signal.
    for (int tries = 0; !made.valid() && tries < kNameTries; ++tries) {
      const std::string name = fixed_name.empty() ? temp_name() : fixed_name;
      SignalsHeld held;
      made = io_.create_in(folder_->handle(), name.c_str());
      if (made.valid()) {
        named_ = name;
        remove_on_signal(name);
      } else if (errno != EEXIST || !fixed_name.empty()) {
        break;
      }
    }
  }
  if (!made.valid()) {
    if (errno == EEXIST && !fixed_name.empty()) return fail_untouched(kept_exists());
    return fail_untouched("cannot make the new file beside it in " + folder_path_ + ": " + errno_text());
  }
  file_ = std::make_unique<IoFile>(io_, made);
  if (take_owner) keep_owner();
  // After the owner: a change of owner clears the set-id bits.
  if (io_.set_mode(made, mode) != 0) return fail_untouched("cannot set permissions: " + errno_text());
  if (!write_image(io_, made, image_)) return fail_untouched("write failed: " + errno_text());
  if (io_.sync(made) != 0) return fail_untouched("sync failed: " + errno_text());
  return true;
}

bool Committer::link_new_file(std::string* name, bool retry) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    if (retry && tries > 0) *name = temp_name();
    SignalsHeld held;
    if (io_.name_in(file_->handle(), folder_->handle(), name->c_str()) == 0) {
      named_ = *name;
      remove_on_signal(*name);
      return true;
    }
    if (errno != EEXIST || !retry) break;
  }
  return false;
}

void Committer::keep_owner() {
  const IoHandle made = file_->handle();
  if (io_.set_owner(made, st_.owner, st_.group) == 0) return;
  const std::string reason = errno_text();
  // The new file is this process's own: its owner says whether the target was ours too.
  IoStat now {};
  const bool known = io_.file_stat(made, &now) == 0;
  const bool ours = known && now.owner == st_.owner;
  std::string kept = "its owner and group";
  // Not allowed to give the file away: the group alone may still be ours to keep.
  if (!ours && io_.set_owner(made, static_cast<uint32_t>(-1), st_.group) == 0) {
    kept = "its owner";
    now.group = st_.group;
  } else if (ours) {
    kept = "its group";
  }
  std::string belongs;
  if (known) {
    belongs = "; the rewritten file belongs to uid " + std::to_string(now.owner) + ", gid " + std::to_string(now.group);
  }
  report_->warnings.push_back(path_ + ": cannot keep " + kept + " (uid " + std::to_string(st_.owner) + ", gid " +
                              std::to_string(st_.group) + "): " + reason + belongs);
}

bool Committer::fail_untouched(const std::string& what) {
  report_->error = path_ + ": " + what + untouched_tail();
  SignalsHeld held;
  file_.reset();  // an unnamed file vanishes with its handle
  if (!named_.empty()) io_.remove_in(folder_->handle(), named_.c_str());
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
  uint32_t mode = 0666;
  if (exists_) {
    mode = st_.mode;
  } else {
    uint32_t mask = 0;
    if (io_.creation_mask(&mask) != 0) return fail_untouched("cannot read the umask: " + errno_text());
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
    if (io_.rename_in(folder_->handle(), named_.c_str(), base_.c_str()) != 0) {
      return fail_untouched("rename failed: " + errno_text());
    }
    named_.clear();
    signals_->clear();
  }
  if (io_.sync(folder_->handle()) != 0) {
    return fail_after("the new file is in place, but syncing its folder failed: " + errno_text());
  }
  if (!folder_->close()) return fail_after("the new file is in place, but closing its folder failed: " + errno_text());
  return true;
}

// Several links: the inode stays, and a complete copy waits beside it.
bool Committer::rewrite_linked() {
  const std::string kept_name = base_ + kCommitKeptSuffix;
  // A path the user can follow: beside the name given, unless that is a symbolic link.
  IoStat given {};
  const bool given_is_link = io_.link_stat(path_.c_str(), &given) == 0 && given.type == IoType::kLink;
  kept_path_ = (given_is_link ? target_ : path_) + kCommitKeptSuffix;
  const std::string& kept_path = kept_path_;

  // The copy carries the target's permission bits (not its set-id bits):
  // it may become the user's file.
  if (!make_new_file(st_.mode & 0777, false, kept_name)) return false;
  if (named_.empty()) {
    std::string name = kept_name;
    if (!link_new_file(&name, false)) {
      if (errno == EEXIST) return fail_untouched(kept_exists());
      return fail_untouched("cannot name the new file " + kept_path + ": " + errno_text());
    }
  }
  if (!file_->close()) return fail_untouched("close failed: " + errno_text());
  if (io_.sync(folder_->handle()) != 0) return fail_untouched("sync failed: " + folder_path_ + ": " + errno_text());

  IoFile target(io_, io_.open_in(folder_->handle(), base_.c_str(), IoOpen::kWrite));
  if (!target.valid()) return fail_untouched("cannot open for writing: " + errno_text());
  const int64_t size = image_.size();
  // Room for the new size before the first byte changes; file systems that
  // cannot reserve still have the complete copy beside the target.
  if (size > 0 && io_.reserve(target.handle(), size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    return fail_untouched("no room for its new size (" + std::to_string(image_.size()) + " bytes): " + errno_text());
  }

  const std::string kept_tail = "; the complete new file is kept as " + kept_path;
  bool touched = false;
  int64_t done = 0;
  std::string failure;  // set when a write into the target failed
  image_.for_each_piece([&](const uint8_t* data, size_t length) {
    while (length > 0) {
      const ssize_t n = io_.write_at(target.handle(), data, length, done);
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
  if (io_.sync(target.handle()) != 0) return fail_after("sync failed: " + errno_text() + kept_tail);
  if (io_.truncate(target.handle(), size) != 0) {
    return fail_after("cannot cut it to size: " + errno_text() + kept_tail);
  }
  if (io_.sync(target.handle()) != 0) return fail_after("sync failed: " + errno_text() + kept_tail);
  if (!target.close()) return fail_after("close failed: " + errno_text() + kept_tail);
  {
    SignalsHeld held;
    signals_->clear();
    if (io_.remove_in(folder_->handle(), kept_name.c_str()) != 0) {
      return fail_after("the file is rewritten, but " + kept_path + " could not be removed: " + errno_text());
    }
  }
  report_->kept.clear();
  if (io_.sync(folder_->handle()) != 0) {
    return fail_after("the file is rewritten, but syncing its folder failed: " + errno_text());
  }
  if (!folder_->close()) return fail_after("the file is rewritten, but closing its folder failed: " + errno_text());
  return true;
}

}  // namespace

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

bool file_same(const std::string& a, const std::string& b, IoSeam& io) {
  IoStat sa {}, sb {};
  if (io.path_stat(a.c_str(), &sa) != 0 || io.path_stat(b.c_str(), &sb) != 0) return false;
  return sa.device == sb.device && sa.inode == sb.inode;
}

bool file_writable(const std::string& path, IoSeam& io) {
  const std::string target = resolve_target(io, path);
  IoStat st {};
  if (io.path_stat(target.c_str(), &st) == 0) {
    if (st.type == IoType::kFolder) return false;
    const IoFile file(io, io.open(target.c_str(), IoOpen::kWriteNoWait));
    return file.valid();
  }
  return io.folder_writable(folder_of(target).c_str()) == 0;
}
