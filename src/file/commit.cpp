#include "file/commit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "base/console.h"
#include "file/signals.h"
#include "file/target.h"

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes all `length` bytes through put(bytes, count, done) (`done` of them
// written before), resuming short and interrupted writes.
template <class Put>
bool write_resumed(const uint8_t* data, size_t length, Put&& put) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = put(data + done, length - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes all bytes at the file's position.
bool write_all(IoSeam& io, IoHandle file, const uint8_t* data, size_t length) {
  return write_resumed(data, length, [&](const uint8_t* bytes, size_t count, size_t) {
    return io.write(file, bytes, count);
  });
}

// Writes all bytes at `offset`.
bool write_all_at(IoSeam& io, IoHandle file, const uint8_t* data, size_t length, int64_t offset) {
  return write_resumed(data, length, [&](const uint8_t* bytes, size_t count, size_t done) {
    return io.write_at(file, bytes, count, offset + static_cast<int64_t>(done));
  });
}

constexpr int64_t kHoleBlock = 4096;  // a block of zeros this long, at a multiple of it, stays a hole

bool zero_block(const uint8_t* data) {
  uint64_t any = 0;
  for (int64_t i = 0; i < kHoleBlock; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    any |= word;
  }
  return any == 0;
}

bool no_flags_here(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

// The attributes that hold the file's ACL, where the system keeps it as one.
bool is_acl(const std::string& name) { return name == "system.posix_acl_access" || name == "system.nfs4_acl"; }
// What a commit must keep or refuse: the ACL and the user's own attributes.
// The others (security.*, trusted.*, the rest of system.*) need privileges
// the user may not have, and are kept where they can be, as the owner is.
bool must_keep(const std::string& name) { return is_acl(name) || name.rfind("user.", 0) == 0; }
std::string attribute_text(const std::string& name) {
  return is_acl(name) ? "ACL (" + name + ")" : "extended attribute " + name;
}

std::string flag_names(uint32_t flags) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {kIoFlagNoDump, "no dump"},      {kIoFlagNoAtime, "no atime updates"}, {kIoFlagSync, "synchronous updates"},
      {kIoFlagNoCow, "no copy on write"}, {kIoFlagCompress, "compressed"},  {kIoFlagNoCompress, "not compressed"},
  };
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) text += std::string(text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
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

// True when a copy inside the system is not to be had between two files:
// the bytes are read and written instead.
bool no_kernel_copy(int error) {
  return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// The block a copy inside the system moves or shares whole.
constexpr int64_t kCopyBlock = 4096;
// The bytes read and written at a time where the system does not copy.
constexpr size_t kCopyBuffer = 1 << 20;
// A range of a file the image refers to shorter than this is read and
// written with the bytes around it (a call for each would cost more than
// the bytes); the ranges are read this much at a time.
constexpr int64_t kShortRange = 64 << 10;
constexpr size_t kWindow = 256 << 10;
// Bytes gathered before they are written.
constexpr size_t kGather = 256 << 10;

constexpr int kNameTries = 100;  // random names tried before a folder is given up as full of them

class Committer {
 public:
  Committer(IoSeam& io, const std::string& path, const FileImage& image, const FileIdentity* expected,
            CommitReport* report)
      : io_(io), path_(path), image_(image), expected_(expected), report_(report) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  bool run();

 private:
  // Opens each file the image refers to, through the seam, and checks that
  // it is still the file the run read: empty, or why not.
  std::string open_sources();
  // Empty when every file the image refers to is still as the run read it;
  // else why not.
  std::string sources_changed();
  // The handle open_sources opened on `source`.
  IoHandle source_handle(const FileSource* source) const;
  // Reads exactly n bytes of `from` at `offset`; false with errno set, or
  // with cut_ set when the file ends first.
  bool read_exact(IoHandle from, const std::string& from_name, uint8_t* dst, size_t n, int64_t offset);
  // Copies n bytes of `from` at from_at into `to` at to_at: inside the
  // system while it can copy between them, else read and written through a
  // buffer. False with errno set, or with cut_ set when `from` ends first.
  bool copy_bytes(IoHandle from, const std::string& from_name, int64_t from_at, IoHandle to, int64_t to_at,
                  int64_t n);
  // Walks the image for a writer, in order: bytes in memory and the short
  // ranges of the files it refers to (read through the seam a window at a
  // time) gathered and handed to `bytes` with their offset in the image,
  // the long ranges handed to `range` unread. False as soon as either is.
  bool walk_image(const std::function<bool(const uint8_t* data, size_t length, int64_t offset)>& bytes,
                  const std::function<bool(const FileSource* source, int64_t at, int64_t length, int64_t offset)>&
                      range);
  // Reads n bytes of `source` at `at` into dst through the window: a read
  // of up to kWindow bytes from there when they are not in it.
  bool read_through_window(const FileSource* source, int64_t at, size_t n, uint8_t* dst);
  // Writes the whole image at the file's position, piece by piece.
  bool write_image(IoHandle file);
  // Writes the image into the new, empty file, leaving out every whole
  // block of zeros held in memory (and of a file referred to that has
  // holes itself), so that a file with holes keeps them; the ranges of a
  // file without holes are copied by copy_bytes. The size is set at the
  // end when the image ends in a hole.
  bool write_image_with_holes(IoHandle file);
  // What a failed write says: the input that was cut, or the system's reason.
  std::string write_failed() const { return cut_.empty() ? "write failed: " + errno_text() : cut_; }

  // The target takes the new bytes in one of three ways.
  bool write_device();
  bool replace_by_rename();
  bool rewrite_linked();

  // Makes the new file in the folder, gives it the target's inode flags
  // (with `source`), owner and group (with `take_owner`) and `mode`, and
  // writes the bytes into it, and with `source` its ACL and extended
  // attributes, and syncs it: unnamed where the file system allows, else
  // under a temporary name, or directly under `fixed_name` when one is
  // given. Sets file_, and named_ for a named file.
  bool make_new_file(uint32_t mode, bool take_owner, const std::string& fixed_name, const IoFile* source);
  // Names the unnamed new file `*name` in the folder; with `retry`, other
  // temporary names on a clash (*name is then the one given).
  bool link_new_file(std::string* name, bool retry);
  // Gives the new file the target's owner and group, or says why not.
  void keep_owner();
  // Gives the new file the inode flags of `source`, or says why not.
  void keep_flags(const IoFile& source);
  // Copies the ACL and the extended attributes of `source` onto the new
  // file; false (after fail_untouched) when the ACL or a user.* attribute
  // cannot be copied.
  bool keep_attributes(const IoFile& source);
  // Empty when the target is still the file the run read (or nothing was
  // expected); else why not. `now` is what the target is, or null when it
  // is missing.
  std::string changed_since_read(const IoStat* now) const;
  // The same, asked of the target's name.
  std::string changed_since_read_by_name();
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
  std::string temp_name() const { return file_temp_name(base_, random_suffix()); }

  IoSeam& io_;
  const std::string& path_;  // as the user named it, for messages
  const FileImage& image_;  // the bytes to put on disk
  const FileIdentity* expected_;  // the target as the run read it; null: not compared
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
  // The files the image refers to, each opened anew through the seam.
  std::vector<std::pair<const FileSource*, std::unique_ptr<IoFile>>> sources_;
  bool kernel_copy_ = true;     // the system copies between the files (until it says it cannot)
  std::string cut_;             // set when a file copied from ended early: what to say
  std::vector<uint8_t> buffer_;  // for bytes read and written
  std::vector<uint8_t> window_;  // bytes of one file the image refers to
  const FileSource* window_source_ = nullptr;
  int64_t window_at_ = 0;  // where they begin in it
};

std::string Committer::open_sources() {
  for (const FileSource* source : image_.sources()) {
    auto file = std::make_unique<IoFile>(io_, io_.open(source->name().c_str(), IoOpen::kRead));
    if (!file->valid()) return "cannot read " + source->name() + " again to copy from it: " + errno_text();
    IoStat now {};
    if (io_.file_stat(file->handle(), &now) != 0) {
      return "cannot tell whether " + source->name() + " changed while the run read it: " + errno_text();
    }
    const IoStat& was = source->facts();
    if (now.device != was.device || now.inode != was.inode || now.size != was.size ||
        now.modified_ns != was.modified_ns) {
      return "the input " + source->name() + " was changed by another program during the run (" +
             (now.inode != was.inode || now.device != was.device ? "another file has its name now"
                                                                  : "its size or modification time changed") +
             "): the new file would mix its old and new bytes";
    }
    sources_.emplace_back(source, std::move(file));
  }
  return "";
}

std::string Committer::sources_changed() {
  for (const auto& [source, file] : sources_) {
    IoStat now {};
    if (io_.file_stat(file->handle(), &now) != 0) {
      return "cannot tell whether " + source->name() + " changed while the run read it: " + errno_text();
    }
    if (now.size != source->facts().size || now.modified_ns != source->facts().modified_ns) {
      return "the input " + source->name() + " was changed by another program while it was copied: the new "
             "file would mix its old and new bytes";
    }
  }
  return "";
}

IoHandle Committer::source_handle(const FileSource* source) const {
  for (const auto& [s, file] : sources_) {
    if (s == source) return file->handle();
  }
  return IoHandle();
}

bool Committer::read_exact(IoHandle from, const std::string& from_name, uint8_t* dst, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t got = io_.read_at(from, dst, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      cut_ = "cannot copy from " + from_name + ": byte " + std::to_string(offset) +
             " is no longer there (another program cut the file during the run)";
      errno = EIO;
      return false;
    }
    dst += got;
    offset += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool Committer::copy_bytes(IoHandle from, const std::string& from_name, int64_t from_at, IoHandle to, int64_t to_at,
                           int64_t n) {
  // The system moves (or shares) whole blocks only where the two offsets
  // lie alike in their blocks; elsewhere it shifts every byte through
  // partial pages, slower than a read and a write through one buffer.
  const bool congruent = (from_at - to_at) % kCopyBlock == 0;
  while (n > 0) {
    if (kernel_copy_ && congruent) {
      const ssize_t done =
          io_.copy_range(from, from_at, to, to_at, static_cast<size_t>(std::min<int64_t>(n, int64_t{1} << 30)));
      if (done < 0) {
        if (errno == EINTR) continue;
        if (!no_kernel_copy(errno)) return false;
        kernel_copy_ = false;  // read and write from here on
        continue;
      }
      if (done == 0) {
        cut_ = "cannot copy from " + from_name + ": byte " + std::to_string(from_at) +
               " is no longer there (another program cut the file during the run)";
        errno = EIO;
        return false;
      }
      from_at += done;
      to_at += done;
      n -= done;
      continue;
    }
    if (buffer_.empty()) buffer_.resize(kCopyBuffer);
    const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buffer_.size())));
    if (!read_exact(from, from_name, buffer_.data(), k, from_at)) return false;
    if (!write_all_at(io_, to, buffer_.data(), k, to_at)) return false;
    from_at += static_cast<int64_t>(k);
    to_at += static_cast<int64_t>(k);
    n -= static_cast<int64_t>(k);
  }
  return true;
}

bool Committer::read_through_window(const FileSource* source, int64_t at, size_t n, uint8_t* dst) {
  const auto held = static_cast<int64_t>(window_.size());
  if (source != window_source_ || at < window_at_ || at + static_cast<int64_t>(n) > window_at_ + held) {
    window_source_ = nullptr;
    window_.resize(static_cast<size_t>(std::max<int64_t>(
        static_cast<int64_t>(n), std::min<int64_t>(static_cast<int64_t>(kWindow), source->facts().size - at))));
    if (!read_exact(source_handle(source), source->name(), window_.data(), window_.size(), at)) return false;
    window_source_ = source;
    window_at_ = at;
  }
  std::memcpy(dst, window_.data() + (at - window_at_), n);
  return true;
}

bool Committer::walk_image(
    const std::function<bool(const uint8_t* data, size_t length, int64_t offset)>& bytes,
    const std::function<bool(const FileSource* source, int64_t at, int64_t length, int64_t offset)>& range) {
  std::vector<uint8_t> gathered;
  int64_t gathered_at = 0;  // the offset of its first byte in the image
  int64_t offset = 0;       // of the piece in hand
  const auto flush = [&] {
    if (gathered.empty()) return true;
    const bool ok = bytes(gathered.data(), gathered.size(), gathered_at);
    gathered.clear();
    return ok;
  };
  // Appends n bytes (from `data`, or read from `source` at `at`) to the gathered ones.
  const auto gather = [&](const uint8_t* data, const FileSource* source, int64_t at, size_t n) {
    while (n > 0) {
      if (gathered.empty()) gathered_at = offset;
      const size_t k = std::min(n, kGather - gathered.size());
      const size_t end = gathered.size();
      gathered.resize(end + k);
      if (data != nullptr) {
        std::memcpy(gathered.data() + end, data, k);
        data += k;
      } else if (!read_through_window(source, at, k, gathered.data() + end)) {
        return false;
      }
      at += static_cast<int64_t>(k);
      offset += static_cast<int64_t>(k);
      n -= k;
      if (gathered.size() == kGather && !flush()) return false;
    }
    return true;
  };
  return image_.for_each_extent([&](const FileImage::Piece& piece) {
    const auto length = static_cast<int64_t>(piece.length);
    if (piece.source != nullptr && length >= kShortRange) {
      if (!flush() || !range(piece.source, piece.at, length, offset)) return false;
      offset += length;
      return true;
    }
    if (piece.source == nullptr && piece.length >= kGather) {
      if (!flush() || !bytes(piece.data, piece.length, offset)) return false;
      offset += length;
      return true;
    }
    return gather(piece.data, piece.source, piece.at, piece.length);
  }) && flush();
}

bool Committer::write_image(IoHandle file) {
  return walk_image([&](const uint8_t* data, size_t length, int64_t) { return write_all(io_, file, data, length); },
                    [&](const FileSource* source, int64_t at, int64_t length, int64_t) {
                      if (buffer_.empty()) buffer_.resize(kCopyBuffer);
                      for (int64_t done = 0; done < length;) {
                        const auto k = static_cast<size_t>(
                            std::min<int64_t>(length - done, static_cast<int64_t>(buffer_.size())));
                        if (!read_exact(source_handle(source), source->name(), buffer_.data(), k, at + done) ||
                            !write_all(io_, file, buffer_.data(), k)) {
                          return false;
                        }
                        done += static_cast<int64_t>(k);
                      }
                      return true;
                    });
}

bool Committer::write_image_with_holes(IoHandle file) {
  int64_t written = 0;  // the end of the last bytes written
  // Bytes at `at`, whole blocks of zeros left out.
  const auto put = [&](const uint8_t* data, size_t length, int64_t at) {
    const int64_t end = at + static_cast<int64_t>(length);
    int64_t run = at;  // the start of the bytes to write next
    for (int64_t block = (at + kHoleBlock - 1) / kHoleBlock * kHoleBlock; block + kHoleBlock <= end;
         block += kHoleBlock) {
      if (!zero_block(data + (block - at))) continue;
      if (block > run && !write_all_at(io_, file, data + (run - at), static_cast<size_t>(block - run), run)) {
        return false;
      }
      if (block > run) written = block;
      run = block + kHoleBlock;
    }
    if (end > run) {
      if (!write_all_at(io_, file, data + (run - at), static_cast<size_t>(end - run), run)) return false;
      written = end;
    }
    return true;
  };
  const bool ok = walk_image(put, [&](const FileSource* source, int64_t at, int64_t length, int64_t offset) {
    const IoStat& facts = source->facts();
    if (facts.blocks * 512 >= facts.size) {  // no holes to keep: the system copies
      if (!copy_bytes(source_handle(source), source->name(), at, file, offset, length)) return false;
      written = offset + length;
      return true;
    }
    if (buffer_.empty()) buffer_.resize(kCopyBuffer);
    for (int64_t done = 0; done < length;) {
      const auto k = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buffer_.size())));
      if (!read_exact(source_handle(source), source->name(), buffer_.data(), k, at + done) ||
          !put(buffer_.data(), k, offset + done)) {
        return false;
      }
      done += static_cast<int64_t>(k);
    }
    return true;
  });
  if (!ok) return false;
  return written == image_.size() || io_.truncate(file, image_.size()) == 0;
}

bool Committer::run() {
  const FileTarget t = file_target(io_, path_);
  target_ = t.path;
  folder_path_ = t.folder;
  base_ = t.base;
  if (t.error != 0) {
    report_->error = path_ + ": cannot examine it: " + std::strerror(t.error) + "; nothing is written";
    return false;
  }
  exists_ = t.exists;
  st_ = t.st;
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
  const std::string changed = open_sources();
  if (!changed.empty()) return fail_untouched(changed);
  return exists_ && st_.links > 1 ? rewrite_linked() : replace_by_rename();
}

// A pipe or device cannot be replaced: its bytes are written into it.
bool Committer::write_device() {
  IoFile device(io_, io_.open(target_.c_str(), IoOpen::kWrite));
  if (!device.valid()) {
    report_->error = path_ + ": cannot open for writing: " + errno_text();
    return false;
  }
  const std::string changed = open_sources();
  if (!changed.empty()) {
    report_->error = path_ + ": " + changed + "; nothing is written";
    return false;
  }
  if (!write_image(device.handle()) || !device.close()) {
    report_->error = path_ + ": " + write_failed();
    return false;
  }
  return true;
}

std::string Committer::changed_since_read(const IoStat* now) const {
  if (expected_ == nullptr) return "";
  if (now == nullptr) return expected_->exists ? "it was removed while the run built it" : "";
  if (!expected_->exists) return "a file of that name was made while the run built it";
  if (expected_->same(*now)) return "";
  return "it was changed by another program while the run built it, so the rebuilt levels would undo that change";
}

std::string Committer::changed_since_read_by_name() {
  IoStat now {};
  if (io_.path_stat(target_.c_str(), &now) == 0) return changed_since_read(&now);
  if (errno == ENOENT) return changed_since_read(nullptr);
  return "cannot tell whether it changed while the run built it: " + errno_text();
}

bool Committer::make_new_file(uint32_t mode, bool take_owner, const std::string& fixed_name, const IoFile* source) {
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
  // While the file is empty: some flags (no copy on write) take only then.
  if (source != nullptr) keep_flags(*source);
  if (take_owner) keep_owner();
  // After the owner: a change of owner clears the set-id bits.
  if (io_.set_mode(made, mode) != 0) return fail_untouched("cannot set permissions: " + errno_text());
  if (!write_image_with_holes(made)) return fail_untouched(write_failed());
  // After the mode, which would change an ACL's mask, and after the bytes,
  // whose writing would clear a file capability.
  if (source != nullptr && !keep_attributes(*source)) return false;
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

void Committer::keep_flags(const IoFile& source) {
  uint32_t flags = 0;
  if (io_.get_flags(source.handle(), &flags) != 0) {
    if (no_flags_here(errno)) return;  // a file system without inode flags: none to keep
    report_->warnings.push_back(path_ + ": cannot keep its inode flags: cannot read them: " + errno_text());
    return;
  }
  // Also when there are none: the new file may have taken some from its folder.
  if (io_.set_flags(file_->handle(), flags) != 0) {
    report_->warnings.push_back(path_ + ": cannot keep its inode flags (" + flag_names(flags) + "): " + errno_text());
  }
}

bool Committer::keep_attributes(const IoFile& source) {
  std::vector<std::string> names;
  if (io_.list_attributes(source.handle(), &names) != 0) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP) {
      return fail_untouched("cannot read its extended attributes to keep them: " + errno_text());
    }
    names.clear();  // a file system without them
  }
  bool has_acl = false;
  for (const std::string& name : names) {
    std::vector<uint8_t> value;
    if (io_.get_attribute(source.handle(), name.c_str(), &value) != 0) {
      if (errno == ENODATA) continue;  // gone since it was listed
      if (must_keep(name)) return fail_untouched("cannot read its " + attribute_text(name) + ": " + errno_text());
      report_->warnings.push_back(path_ + ": cannot keep its " + attribute_text(name) + ": " + errno_text());
      continue;
    }
    if (io_.set_attribute(file_->handle(), name.c_str(), value) != 0) {
      if (must_keep(name)) {
        return fail_untouched("cannot copy its " + attribute_text(name) + " onto the new file: " + errno_text());
      }
      report_->warnings.push_back(path_ + ": cannot keep its " + attribute_text(name) + ": " + errno_text());
      continue;
    }
    has_acl = has_acl || name == "system.posix_acl_access";
  }
  // A folder's default ACL gives a new file an ACL the target did not have.
  if (!has_acl && io_.remove_attribute(file_->handle(), "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != ENOTSUP && errno != EOPNOTSUPP) {
    return fail_untouched("cannot take away the ACL the new file took from its folder: " + errno_text());
  }
  return true;
}

bool Committer::fail_untouched(const std::string& what) {
  report_->error = path_ + ": " + what + untouched_tail();
  // What a warning said of the rewritten file does not hold: there is none.
  report_->warnings.clear();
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
  std::unique_ptr<IoFile> source;  // the target, to read its flags and attributes from
  if (exists_) {
    mode = st_.mode;
    source = std::make_unique<IoFile>(io_, io_.open(target_.c_str(), IoOpen::kRead));
    if (!source->valid()) {
      return fail_untouched("cannot read its inode flags and extended attributes to keep them: " + errno_text());
    }
  } else {
    uint32_t mask = 0;
    if (io_.creation_mask(&mask) != 0) return fail_untouched("cannot read the umask: " + errno_text());
    mode &= ~mask;
  }
  if (!make_new_file(mode, exists_, "", source.get())) return false;
  source.reset();
  // The last look at the target before it is replaced; from the new file's
  // name to the rename nothing else runs, so that a run killed outright
  // leaves that name behind for as short a time as the system allows.
  {
    SignalsHeld held;
    std::string changed = changed_since_read_by_name();
    if (changed.empty()) changed = sources_changed();
    if (!changed.empty()) return fail_untouched(changed);
  }
  if (named_.empty()) {
    std::string name = temp_name();
    if (!link_new_file(&name, true)) return fail_untouched("cannot name the new file: " + errno_text());
  }
  {
    SignalsHeld held;
    if (io_.rename_in(folder_->handle(), named_.c_str(), base_.c_str()) != 0) {
      return fail_untouched("rename failed: " + errno_text());
    }
    named_.clear();
    signals_->clear();
  }
  if (!file_->close()) return fail_after("the new file is in place, but closing it failed: " + errno_text());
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
  if (!make_new_file(st_.mode & 0777, false, kept_name, nullptr)) return false;
  if (named_.empty()) {
    std::string name = kept_name;
    if (!link_new_file(&name, false)) {
      if (errno == EEXIST) return fail_untouched(kept_exists());
      return fail_untouched("cannot name the new file " + kept_path + ": " + errno_text());
    }
  }
  if (!file_->close()) return fail_untouched("close failed: " + errno_text());
  if (io_.sync(folder_->handle()) != 0) return fail_untouched("sync failed: " + folder_path_ + ": " + errno_text());
  // The target's new bytes come from the complete copy: the image may refer
  // to the target's own bytes, which the rewrite is about to change.
  IoFile kept(io_, io_.open_in(folder_->handle(), kept_name.c_str(), IoOpen::kRead));
  if (!kept.valid()) return fail_untouched("cannot read back the new file " + kept_path + ": " + errno_text());

  IoFile target(io_, io_.open_in(folder_->handle(), base_.c_str(), IoOpen::kWrite));
  if (!target.valid()) return fail_untouched("cannot open for writing: " + errno_text());
  if (expected_ != nullptr) {  // the inode about to be written is the one the run read, unchanged
    IoStat now {};
    if (io_.file_stat(target.handle(), &now) != 0) {
      return fail_untouched("cannot tell whether it changed while the run built it: " + errno_text());
    }
    const std::string changed = changed_since_read(&now);
    if (!changed.empty()) return fail_untouched(changed);
  }
  {
    const std::string changed = sources_changed();
    if (!changed.empty()) return fail_untouched(changed);
  }
  const int64_t size = image_.size();
  // Room for the new size before the first byte changes; file systems that
  // cannot reserve still have the complete copy beside the target.
  if (size > 0 && io_.reserve(target.handle(), size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    return fail_untouched("no room for its new size (" + std::to_string(image_.size()) + " bytes): " + errno_text());
  }

  // The first bytes are written last: until then the file begins with the
  // mark, so that a part-way file is never read as a level file.
  const int64_t head_length = std::min<int64_t>(size, static_cast<int64_t>(kCommitPartMarkLength));
  std::vector<uint8_t> head(static_cast<size_t>(head_length));
  if (!read_exact(kept.handle(), kept_path, head.data(), head.size(), 0)) {
    return fail_untouched("cannot read back the new file " + kept_path + ": " + (cut_.empty() ? errno_text() : cut_));
  }

  const std::string kept_tail = "; the complete new file is kept as " + kept_path;
  const auto now_touched = [&] {
    SignalsHeld held;
    named_.clear();  // from here on the copy beside the target is the one complete file
    signals_->tell_on_signal("\n" + path_ + ": interrupted while it was rewritten" + kept_tail + "\n");
  };
  const uint8_t* mark = reinterpret_cast<const uint8_t*>(kCommitPartMark);
  size_t mark_done = 0;  // a short write of the mark: the rest follows
  for (;;) {
    const ssize_t n = io_.write_at(target.handle(), mark + mark_done, kCommitPartMarkLength - mark_done,
                                   static_cast<int64_t>(mark_done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      if (mark_done == 0) return fail_untouched("write failed: " + errno_text());
      report_->kept = kept_path;
      return fail_after("write failed: " + errno_text() + "; " + path_ + " is incomplete" + kept_tail);
    }
    if (mark_done == 0) now_touched();
    mark_done += static_cast<size_t>(n);
    if (mark_done == kCommitPartMarkLength) break;
  }
  report_->kept = kept_path;

  // The head waits.
  if (!copy_bytes(kept.handle(), kept_path, head_length, target.handle(), head_length, size - head_length)) {
    return fail_after(write_failed() + "; " + path_ + " is incomplete" + kept_tail);
  }
  if (!kept.close()) {
    return fail_after("close failed: " + kept_path + ": " + errno_text() + "; " + path_ + " is incomplete" + kept_tail);
  }
  if (io_.truncate(target.handle(), size) != 0) {
    return fail_after("cannot cut it to size: " + errno_text() + "; " + path_ + " is incomplete" + kept_tail);
  }
  if (io_.sync(target.handle()) != 0) {
    return fail_after("sync failed: " + errno_text() + "; " + path_ + " is incomplete" + kept_tail);
  }
  if (head_length > 0 && !write_all_at(io_, target.handle(), head.data(), head.size(), 0)) {
    return fail_after("write failed: " + errno_text() + "; " + path_ + " is incomplete" + kept_tail);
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

bool file_commit(const std::string& path, const FileImage& image, CommitReport* report, IoSeam& io,
                 const FileIdentity* expected) {
  *report = CommitReport();
  Committer committer(io, path, image, expected, report);
  return committer.run();
}

bool file_commit(const std::string& path, const FileImage& image, std::string* error, const FileIdentity* expected) {
  CommitReport report;
  const bool committed = file_commit(path, image, &report, io_system(), expected);
  for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
  *error = report.error;
  return committed;
}

bool file_is_part_way(const FileImage& image) {
  char first[kCommitPartMarkLength];
  return image.read_at(0, first, sizeof first) == sizeof first &&
         std::memcmp(first, kCommitPartMark, sizeof first) == 0;
}

bool file_same(const std::string& a, const std::string& b, IoSeam& io) {
  IoStat sa {}, sb {};
  if (io.path_stat(a.c_str(), &sa) != 0 || io.path_stat(b.c_str(), &sb) != 0) return false;
  return sa.device == sb.device && sa.inode == sb.inode;
}

bool file_writable(const std::string& path, IoSeam& io) {
  const FileTarget t = file_target(io, path);
  if (t.exists) return t.st.type != IoType::kFolder && io.may_write(t.path.c_str()) == 0;
  return io.folder_writable(t.folder.c_str()) == 0;
}
