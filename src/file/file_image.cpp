#include "file/file_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/system.h"

// Bytes taken without zero-filling them: only [0, used) is ever read.
struct FileImage::Chunk {
  // Room for `size` bytes (at least one); a large chunk in huge pages
  // where the system allows (base/system.h).
  explicit Chunk(int64_t size) : capacity(std::max<int64_t>(size, 1)) {
    void* room = system_take_bytes(static_cast<size_t>(capacity));
    if (room == nullptr) throw std::bad_alloc();  // as a vector of that size would
    bytes = static_cast<uint8_t*>(room);
    taken = true;
  }
  // A range of the file `source`, from its start: no bytes in memory.
  explicit Chunk(std::shared_ptr<const FileSource> source) : file(std::move(source)) {
    capacity = used = file->facts().size;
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

  uint8_t* bytes = nullptr;            // null for a file's range
  std::shared_ptr<const FileSource> file;  // set for a file's range: its bytes lie there
  int64_t capacity = 0;
  int64_t used = 0;  // bytes filled; an extent ending here may grow into the rest

 private:
  bool taken = false;          // bytes were allocated here
  std::vector<uint8_t> held;   // or they are a vector's
};

namespace {

// A write at the end of the image smaller than this gets a chunk of this
// size, so that writes that follow it fill the same chunk.
constexpr int64_t kSmallChunk = 4096;
// Pieces at least this long are handed to a sink as they are; shorter ones
// and zero runs are gathered into a buffer of kGatherBytes first.
constexpr size_t kDirectPiece = 16 << 10;
constexpr size_t kGatherBytes = 256 << 10;

}  // namespace

void FileSource::read(int64_t offset, void* dst, size_t n) const {
  auto* out = static_cast<uint8_t*>(dst);
  IoSeam& io = file_.seam();
  while (n > 0) {
    const ssize_t got = io.read_at(file_.handle(), out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw FileReadError(name_ + ": cannot read it: " + std::strerror(errno));
    }
    if (got == 0) {
      throw FileReadError(name_ + ": byte " + std::to_string(offset) + " is no longer there (the file held " +
                          std::to_string(facts_.size) + " bytes when the run began): another program cut it while "
                          "the run read it");
    }
    out += got;
    offset += got;
    n -= static_cast<size_t>(got);
  }
}

bool FileImage::follows(const Extent& a, const Extent& b) {
  return a.chunk == b.chunk && (!a.chunk || a.at + a.length == b.at);
}

FileImage::FileImage(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)) {
  if (bytes.empty()) return;
  auto chunk = std::make_shared<Chunk>(std::move(bytes));
  size_ = meet_ = chunk->used;
  below_.push_back(Extent{0, size_, std::move(chunk), 0});
}

FileImage::Buffer::Buffer(int64_t capacity) : chunk_(std::make_shared<Chunk>(capacity)) {}

uint8_t* FileImage::Buffer::data() { return chunk_->bytes; }

int64_t FileImage::Buffer::capacity() const { return chunk_->capacity; }

void FileImage::Buffer::grow(int64_t capacity, int64_t keep) {
  auto bigger = std::make_shared<Chunk>(capacity);
  std::memcpy(bigger->bytes, chunk_->bytes, static_cast<size_t>(keep));
  chunk_ = std::move(bigger);
}

FileImage FileImage::of_file(std::string name, std::shared_ptr<const FileSource> source) {
  FileImage image;
  image.name_ = std::move(name);
  if (source->facts().size <= 0) return image;
  auto chunk = std::make_shared<Chunk>(std::move(source));
  image.size_ = image.meet_ = chunk->used;
  image.below_.push_back(Extent{0, image.size_, std::move(chunk), 0});
  return image;
}

FileImage::FileImage(std::string name, Buffer buffer, int64_t length) : name_(std::move(name)) {
  if (length == 0) return;
  buffer.chunk_->used = length;
  below_.push_back(Extent{0, length, std::move(buffer.chunk_), 0});
  size_ = meet_ = length;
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
    if (above_start(probe) > offset) {
      bad = probe;
      found_bad = true;
      break;
    }
    good = probe;
  }
  if (!found_bad) return good;
  const auto it = std::partition_point(above_.begin() + static_cast<ptrdiff_t>(bad) + 1,
                                       above_.begin() + static_cast<ptrdiff_t>(good),
                                       [&](const Extent& e) { return e.start + above_shift_ > offset; });
  return static_cast<size_t>(it - above_.begin());
}

template <class F>
void FileImage::visit(int64_t offset, int64_t n, F&& f) const {
  if (offset < 0 || n <= 0 || offset >= size_) return;
  const int64_t end = std::min(size_, offset + n);
  // Hands f the part of e (beginning at `start`) inside the range; false
  // once the range is done.
  auto take = [&](const Extent& e, int64_t start) {
    const int64_t from = std::max(offset, start);
    const int64_t to = std::min(end, start + e.length);
    if (from < to && !f(e, from - start, to - from)) return false;
    return to < end;
  };
  if (offset < meet_) {
    for (auto it = below_.begin() + static_cast<ptrdiff_t>(below_index(offset)); it != below_.end(); ++it) {
      if (!take(*it, it->start)) return;
    }
    for (auto it_above = above_.rbegin(); it_above != above_.rend(); ++it_above) {
      if (!take(*it_above, it_above->start + above_shift_)) return;
    }
    return;
  }
  // above_ descends: walking it backwards goes up the image.
  const auto first = above_.begin() + static_cast<ptrdiff_t>(above_index(offset));
  for (auto it = std::make_reverse_iterator(first + 1); it != above_.rend(); ++it) {
    if (!take(*it, it->start + above_shift_)) return;
  }
}

void FileImage::cut(int64_t offset) {
  while (meet_ > offset) {
    Extent& e = below_.back();
    if (e.start >= offset) {
      meet_ = e.start;
      e.start -= above_shift_;
      above_.push_back(std::move(e));
      below_.pop_back();
    } else {
      Extent high = e;
      high.start = offset - above_shift_;
      high.length = e.start + e.length - offset;
      if (high.chunk) high.at += offset - e.start;
      e.length = offset - e.start;
      above_.push_back(std::move(high));
      meet_ = offset;
    }
  }
  while (meet_ < offset) {
    Extent& e = above_.back();
    const int64_t e_start = e.start + above_shift_;
    const int64_t e_end = e_start + e.length;
    if (e_end <= offset) {
      meet_ = e_end;
      e.start = e_start;
      below_.push_back(std::move(e));
      above_.pop_back();
    } else {
      Extent low = e;
      low.start = e_start;
      low.length = offset - e_start;
      if (e.chunk) e.at += offset - e_start;
      e.length = e_end - offset;
      e.start = offset - above_shift_;
      below_.push_back(std::move(low));
      meet_ = offset;
    }
  }
}

void FileImage::push_above(Extent x) {
  if (!above_.empty()) {
    Extent& top = above_.back();
    if (x.start + x.length == top.start + above_shift_ && follows(x, top)) {
      top.start = x.start - above_shift_;
      top.at = x.at;
      top.length += x.length;
      return;
    }
  }
  x.start -= above_shift_;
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
  while (!above_.empty() && above_start(above_.size() - 1) < end) {
    Extent& top = above_.back();
    const int64_t top_start = top.start + above_shift_;
    const int64_t top_end = top_start + top.length;
    if (top_end <= end) {
      above_.pop_back();
      continue;
    }
    if (top.chunk) top.at += end - top_start;
    top.length = top_end - end;
    top.start = end - above_shift_;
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
  rejoin();
}

void FileImage::rejoin() {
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

size_t FileImage::extents_from(int64_t offset) const {
  if (offset >= size_) return 0;
  if (offset >= meet_) return above_index(offset) + 1;
  return below_.size() - below_index(offset) + above_.size();
}

void FileImage::move_up(int64_t from, int64_t n, int64_t distance) {
  const int64_t to = from + n;
  const int64_t over = to + distance;  // the new end of the range
  cut(from);
  // The first `distance` bytes of the range stay where they are too.
  visit(from, distance, [&](const Extent& e, int64_t into, int64_t length) {
    Extent piece{0, length, e.chunk, e.chunk ? e.at + into : 0};
    if (!pieces_.empty() && follows(pieces_.back(), piece)) {
      pieces_.back().length += length;
    } else {
      pieces_.push_back(std::move(piece));
    }
    return true;
  });
  // Take off the bottom of above_ the extents from `to` on (descending),
  // which stay where they are, less what the range moves onto.
  std::vector<Extent> kept;
  for (;;) {
    Extent& e = above_.front();  // the range ends above the meeting place: never all taken
    const int64_t start = e.start + above_shift_;
    const int64_t e_end = start + e.length;
    if (e_end <= to) break;
    if (start >= to) {
      Extent x = std::move(e);
      above_.pop_front();
      x.start = start;
      kept.push_back(std::move(x));
      continue;
    }
    Extent high = e;
    high.start = to;
    high.length = e_end - to;
    if (high.chunk) high.at += to - start;
    e.length = to - start;
    kept.push_back(std::move(high));
    break;
  }
  while (!kept.empty() && kept.back().start < over) {
    Extent& low = kept.back();
    const int64_t low_end = low.start + low.length;
    if (low_end <= over) {
      kept.pop_back();
      continue;
    }
    if (low.chunk) low.at += over - low.start;
    low.length = low_end - over;
    low.start = over;
    break;
  }
  // The range moves as one; what stays goes back beneath it.
  above_shift_ += distance;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    Extent& front = above_.front();
    if (front.start + above_shift_ + front.length == it->start && follows(front, *it)) {
      front.length += it->length;
      continue;
    }
    it->start -= above_shift_;
    above_.push_front(std::move(*it));
  }
  size_ = std::max(size_, over);
  int64_t start = from + distance;
  for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
    start -= it->length;
    it->start = start;
    push_above(std::move(*it));
  }
  pieces_.clear();
  rejoin();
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
  visit(offset, static_cast<int64_t>(count), [&](const Extent& e, int64_t into, int64_t length) {
    const size_t k = static_cast<size_t>(length);
    if (e.chunk && e.chunk->file) {
      e.chunk->file->read(e.at + into, out, k);
    } else if (e.chunk) {
      std::memcpy(out, e.chunk->bytes + e.at + into, k);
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
    const bool below = at < meet_;
    Extent* e = below ? &below_[below_index(at)] : &above_[above_index(at)];
    const int64_t e_start = e->start + (below ? 0 : above_shift_);
    if (e->chunk && !e->chunk->file && e->chunk.use_count() == 1 && end <= e_start + e->length) {
      std::memcpy(e->chunk->bytes + e->at + (at - e_start), src, n);
      pos_ = end;
      return;
    }
  } else if (pos_ == size_) {
    // Only the chunk's one owner appends: an extent of another image may end
    // at `used` too, and that image may be another thread's.
    Extent* e = last_extent();
    if (e != nullptr && e->chunk && !e->chunk->file && e->chunk.use_count() == 1 &&
        e->at + e->length == e->chunk->used &&
        length <= e->chunk->capacity - e->chunk->used) {
      std::memcpy(e->chunk->bytes + e->chunk->used, src, n);
      e->chunk->used += length;
      e->length += length;
      size_ = pos_ = end;
      return;
    }
  }
  // Room to grow only at the end, where more writes may follow: a lump
  // written inside the image (a level's new lumps) takes what it needs.
  auto chunk = std::make_shared<Chunk>(pos_ >= size_ ? std::max(length, kSmallChunk) : length);
  std::memcpy(chunk->bytes, src, n);
  chunk->used = length;
  pieces_.push_back(Extent{0, length, std::move(chunk), 0});
  splice(pos_, length);
  pos_ = end;
}

void FileImage::write_zeros(size_t n) {
  if (n == 0) return;
  changed();
  pieces_.push_back(Extent{0, static_cast<int64_t>(n), nullptr, 0});
  splice(pos_, static_cast<int64_t>(n));
  pos_ += static_cast<int64_t>(n);
}

void FileImage::copy_from(const FileImage& from, int64_t from_offset, size_t n) {
  if (n == 0) return;
  const int64_t length = static_cast<int64_t>(n);
  if (&from == this && from_offset >= 0 && pos_ > from_offset && pos_ - from_offset < length &&
      from_offset + length <= size_ && extents_from(from_offset + length) < extents_from(from_offset) / 2) {
    changed();
    move_up(from_offset, length, pos_ - from_offset);
    pos_ += length;
    return;
  }
  int64_t available = 0;
  if (from_offset >= 0 && from_offset < from.size()) {
    available = std::min(static_cast<int64_t>(n), from.size() - from_offset);
  }
  // The source as it is now: references to its chunks, which no later write
  // changes (a chunk with several references is never written in place).
  from.visit(from_offset, available, [&](const Extent& e, int64_t into, int64_t length) {
    Extent piece{0, length, e.chunk, e.chunk ? e.at + into : 0};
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
  above_shift_ = 0;
  meet_ = size_ = pos_ = 0;
}

bool FileImage::for_each_piece(const std::function<bool(const uint8_t* data, size_t length)>& sink) const {
  return walk(true, [&](const Piece& piece) { return sink(piece.data, piece.length); });
}

bool FileImage::for_each_extent(const std::function<bool(const Piece& piece)>& sink) const {
  return walk(false, sink);
}

std::vector<const FileSource*> FileImage::sources() const {
  std::vector<const FileSource*> found;
  visit(0, size_, [&](const Extent& e, int64_t, int64_t) {
    if (e.chunk && e.chunk->file && std::find(found.begin(), found.end(), e.chunk->file.get()) == found.end()) {
      found.push_back(e.chunk->file.get());
    }
    return true;
  });
  return found;
}

bool FileImage::walk(bool read_sources, const std::function<bool(const Piece& piece)>& sink) const {
  std::unique_ptr<uint8_t[]> gathered;
  size_t held = 0;
  bool taken = true;
  auto flush = [&] {
    const size_t k = held;
    held = 0;
    return k == 0 || sink(Piece{gathered.get(), k, nullptr, 0});
  };
  visit(0, size_, [&](const Extent& e, int64_t into, int64_t length) {
    const FileSource* source = e.chunk ? e.chunk->file.get() : nullptr;
    int64_t at = e.at + into;  // in the chunk
    size_t left = static_cast<size_t>(length);
    if (source != nullptr && !read_sources) {
      taken = flush() && sink(Piece{nullptr, left, source, at});
      return taken;
    }
    const uint8_t* data = e.chunk && !source ? e.chunk->bytes + at : nullptr;
    if (data != nullptr && left >= kDirectPiece) {
      taken = flush() && sink(Piece{data, left, nullptr, 0});
      return taken;
    }
    while (left > 0) {
      if (!gathered) gathered.reset(new uint8_t[kGatherBytes]);
      const size_t k = std::min(left, kGatherBytes - held);
      if (source != nullptr) {
        source->read(at, gathered.get() + held, k);
        at += static_cast<int64_t>(k);
      } else if (data != nullptr) {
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
