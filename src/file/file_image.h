// An image of one file with the seek, read and write semantics of a stdio
// stream opened in binary mode: reads stop at the end, a write past the end
// extends the file and fills the gap with zero bytes. The driver opens the
// input once (level_load_input, wad/level.h), every pass reads and writes
// the image, and the image reaches the disk once, at the end (file_commit,
// file/commit.h). The image makes no file system call but the reads of the
// input it refers to (a FileSource), through the I/O seam.
//
// The image is not one block of bytes but an ordered list of extents, each
// a piece of a chunk (a range of the input file, whose bytes stay there
// until a pass reads them; the bytes of a stream read into memory or of one
// write) or a run of zeros. A copy inside the image or from another image
// splices in references to the source's chunks, so moving the lumps behind a level
// that grew moves a few list entries, not the bytes; the flat file exists
// only while it is written out. Chunks never change once another extent or
// image can see them (a write in place needs the only reference), so a
// copy keeps memmove's meaning: it reads the source as it was before the
// copy began. A range of the image changes only where a write or a copy
// lands on it, so every byte reads as in a flat file, the stale bytes left
// in the gap of a lump that shrank included.
//
// Edits come in runs at neighbouring places (the writer works from the end
// of the directory down), so the list is kept as two stacks that meet at
// the place of the last edit: an edit next to it moves O(1) entries, and a
// lookup anywhere is a binary search. The stack above the meeting place
// owes all its extents one distance, so that a copy of a long range a
// little way up the image inside itself (the lumps after a level that
// grew) moves the whole range by adding to that distance: it costs what
// the pieces at its two ends cost, not one step per extent. (Where more
// extents lie past the range than in it, the copy takes those of the range
// one by one instead.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/io_seam.h"

// A read of a FileSource that could not be made: the file ends earlier
// than it did when it was opened (another program cut it), or the system
// failed the read. what() is the whole line, naming the file.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open file that images refer to for its bytes instead of holding them:
// the input, whose bytes are read (with pread, through the seam) only where
// a pass asks for them, and copied by the commit. It is never mapped, so a
// file cut by another program fails a read with a clear line instead of
// ending the run with a signal.
class FileSource {
 public:
  // Takes `handle`, open for reading through `io`, on the file named
  // `name`, which `facts` describe as it was when it was opened.
  FileSource(std::string name, IoSeam& io, IoHandle handle, const IoStat& facts)
      : name_(std::move(name)), file_(io, handle), facts_(facts) {}
  const std::string& name() const { return name_; }
  const IoStat& facts() const { return facts_; }
  // Reads exactly n bytes at `offset`, resuming short and interrupted
  // reads; throws FileReadError when the file holds fewer or the read
  // fails. Safe from several threads at once.
  void read(int64_t offset, void* dst, size_t n) const;

 private:
  std::string name_;
  IoFile file_;
  IoStat facts_;
};

class FileImage {
 private:
  struct Chunk;  // bytes that extents refer to

 public:
  // Room for the bytes of a file while they are read into memory, taken
  // without zero-filling it (a large one in huge pages where the system
  // allows), which an image then keeps as its first chunk, without a copy.
  class Buffer {
   public:
    // Room for `capacity` bytes (at least one).
    explicit Buffer(int64_t capacity);
    uint8_t* data();
    int64_t capacity() const;
    // Moves the first `keep` bytes into room for `capacity` bytes.
    // REQUIRES: 0 <= keep <= this->capacity(), keep <= capacity.
    void grow(int64_t capacity, int64_t keep);

   private:
    friend class FileImage;
    std::shared_ptr<Chunk> chunk_;
  };

  FileImage() = default;
  // An image of `bytes`, which it keeps.
  FileImage(std::string name, std::vector<uint8_t> bytes);
  // An image of the first `length` bytes of `buffer`, which it keeps.
  // REQUIRES: 0 <= length <= buffer.capacity().
  FileImage(std::string name, Buffer buffer, int64_t length);
  // An image of the whole file `source` (as long as its facts say), whose
  // bytes stay in the file until a read asks for them.
  static FileImage of_file(std::string name, std::shared_ptr<const FileSource> source);

  const std::string& name() const { return name_; }  // the path it was named by
  int64_t size() const { return size_; }

  // The whole image as one block of bytes: made on the first call after a
  // change and kept until the next change of the image, which empties it.
  // It costs a copy of the file; the program itself uses read_at and
  // for_each_piece instead. Not for use from two threads at once.
  const std::vector<uint8_t>& bytes() const;

  // Positions the stream; a negative offset leaves the position unchanged
  // (as a failing fseek does).
  void seek(int64_t offset);
  void rewind() { pos_ = 0; }
  int64_t tell() const { return pos_; }
  // Reads up to n bytes from the position; returns the number read.
  size_t read(void* dst, size_t n);
  // Reads up to n bytes from `offset` without moving the position; returns
  // the number read (0 at or past the end, or for a negative offset).
  // Bytes that lie in a FileSource are read from it (FileReadError when
  // that fails); several threads may read an image at once.
  size_t read_at(int64_t offset, void* dst, size_t n) const;
  // Writes n bytes at the position, extending the image as needed.
  void write(const void* src, size_t n);
  // Writes n zero bytes at the position as a run of zeros, which holds no
  // memory however long it is.
  void write_zeros(size_t n);
  // Writes n bytes at the position as read from `from` at from_offset (zero
  // bytes past its end): a read into a buffer and a write, without the
  // buffer and without copying the bytes. `from` may be this image; the
  // ranges may overlap.
  void copy_from(const FileImage& from, int64_t from_offset, size_t n);
  // Empties the image, as opening with "wb" does.
  void truncate();

  // Hands the bytes of the image to `sink` in order, in pieces of at least
  // one byte: long extents as they are, short ones and zero runs gathered
  // in a buffer. Stops when `sink` returns false; returns whether every
  // piece was taken. The pointers are valid during the call only.
  bool for_each_piece(const std::function<bool(const uint8_t* data, size_t length)>& sink) const;

  // A piece of the image as the commit writes it: bytes in memory
  // (`source` null), or `length` bytes of `source` from offset `at`.
  struct Piece {
    const uint8_t* data = nullptr;
    size_t length = 0;
    const FileSource* source = nullptr;
    int64_t at = 0;
  };
  // Hands the image to `sink` in order, as for_each_piece does, but hands
  // over the ranges of a FileSource as ranges, unread. Stops when `sink`
  // returns false; returns whether every piece was taken.
  bool for_each_extent(const std::function<bool(const Piece& piece)>& sink) const;
  // The files the image refers to, each once; valid while the image is.
  std::vector<const FileSource*> sources() const;

  // The number of extents: the cost of an edit, which tests and benchmarks
  // watch (a run of neighbouring pieces of one chunk is one extent).
  size_t extent_count() const { return below_.size() + above_.size(); }

 private:
  struct Extent {
    int64_t start = 0;              // where it begins in the image
    int64_t length = 0;             // at least 1
    std::shared_ptr<Chunk> chunk;   // null: a run of zeros
    int64_t at = 0;                 // where it begins in the chunk
  };

  // The stack above the meeting place: a stack that also takes and gives
  // back at its bottom, in one vector that keeps room before the bottom.
  class Stack {
   public:
    size_t size() const { return v_.size() - head_; }
    bool empty() const { return v_.size() == head_; }
    Extent& operator[](size_t i) { return v_[head_ + i]; }
    const Extent& operator[](size_t i) const { return v_[head_ + i]; }
    Extent& back() { return v_.back(); }
    Extent& front() { return v_[head_]; }
    auto begin() const { return v_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto rbegin() const { return v_.rbegin(); }
    auto rend() const { return std::make_reverse_iterator(begin()); }
    void push_back(Extent x) { v_.push_back(std::move(x)); }
    void pop_back() { v_.pop_back(); }
    void pop_front() { v_[head_++] = Extent{}; }
    void push_front(Extent x) {
      if (head_ == 0) {  // room for as many again
        const size_t room = std::max<size_t>(16, size());
        v_.insert(v_.begin(), room, Extent{});
        head_ = room;
      }
      v_[--head_] = std::move(x);
    }
    void clear() {
      v_.clear();
      head_ = 0;
    }

   private:
    std::vector<Extent> v_;
    size_t head_ = 0;  // where the bottom is
  };

  // The walk of for_each_piece (`read_sources`) and for_each_extent.
  bool walk(bool read_sources, const std::function<bool(const Piece& piece)>& sink) const;
  // True when b's bytes continue a's in one chunk, or both are zeros.
  static bool follows(const Extent& a, const Extent& b);
  // The index of the extent holding offset in below_ (REQUIRES: 0 <=
  // offset < meet_) or in above_ (REQUIRES: meet_ <= offset < size()).
  size_t below_index(int64_t offset) const;
  size_t above_index(int64_t offset) const;
  // Calls f(extent, offset into it, length) for each extent overlapping
  // [offset, offset + n), clipped to that range, in order, while f returns
  // true.
  template <class F>
  void visit(int64_t offset, int64_t n, F&& f) const;
  // Moves the meeting place of the stacks to `offset`, splitting the extent
  // that spans it. REQUIRES: 0 <= offset <= size().
  void cut(int64_t offset);
  // Replaces [offset, offset + n) by pieces_ (n bytes in all), extending
  // the image with a run of zeros first when offset is past the end.
  void splice(int64_t offset, int64_t n);
  // Puts extent x on top of above_ (it ends where the top begins), merging.
  void push_above(Extent x);
  // Where above_[i] begins in the image.
  int64_t above_start(size_t i) const { return above_[i].start + above_shift_; }
  // The number of extents from the one holding `offset` to the end.
  size_t extents_from(int64_t offset) const;
  // copy_from(*this, from, n) to from + distance, as a move of the extents
  // of [from, from + n) by adding to above_shift_. REQUIRES: 0 < distance
  // < n, from + n <= size().
  void move_up(int64_t from, int64_t n, int64_t distance);
  // Joins the extents on either side of the meeting place where one
  // continues the other.
  void rejoin();
  // The last extent of the image, or null when empty.
  Extent* last_extent();
  void changed() const;  // drops the flat copy

  std::string name_;
  std::vector<Extent> below_;  // ascending: the extents before the meeting place
  Stack above_;                // descending: the extents from the meeting place on (back() first),
                               // each beginning above_shift_ bytes past its start
  int64_t above_shift_ = 0;
  int64_t meet_ = 0;           // the offset where the stacks meet
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::vector<Extent> pieces_;  // the source of the splice under way; empty between calls
  mutable std::vector<uint8_t> flat_;
  mutable bool flat_made_ = false;
};
