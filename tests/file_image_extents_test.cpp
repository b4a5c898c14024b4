// The file image as a list of extents, proved against a flat reference: a
// plain block of bytes with the stream semantics the image promises (a
// short read at the end, a write past the end zero-fills the gap, a copy is
// a read into a buffer then a write, a negative seek is ignored). Every
// case and a long seeded random sequence run the same operations on both
// and compare them after each step: size, position, every byte read, and
// the whole contents as bytes(), read_at and for_each_piece give them.
// Each runs twice: on images made of blocks of bytes, and on images made as
// a load makes them, of a buffer with room to spare that writes at the end
// fill in place while nothing else refers to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "support/fixture.h"

namespace {

// The reference: a stdio stream over one vector.
class FlatImage {
 public:
  explicit FlatImage(Bytes bytes = {}) : bytes_(std::move(bytes)) {}

  void seek(int64_t offset) {
    if (offset >= 0) pos_ = offset;
  }
  int64_t tell() const { return pos_; }
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
  const Bytes& bytes() const { return bytes_; }

  size_t read(uint8_t* dst, size_t n) {
    if (pos_ >= size()) return 0;
    const size_t count = std::min(n, static_cast<size_t>(size() - pos_));
    std::copy_n(bytes_.begin() + pos_, count, dst);
    pos_ += static_cast<int64_t>(count);
    return count;
  }
  void write(const uint8_t* src, size_t n) {
    if (n == 0) return;
    const size_t end = static_cast<size_t>(pos_) + n;
    if (end > bytes_.size()) bytes_.resize(end, 0);
    std::copy_n(src, n, bytes_.begin() + pos_);
    pos_ = static_cast<int64_t>(end);
  }
  void copy_from(const FlatImage& from, int64_t from_offset, size_t n) {
    if (n == 0) return;
    Bytes buffer(n, 0);  // what a read from there gives, zeros past its end
    if (from_offset >= 0 && from_offset < from.size()) {
      const size_t available = std::min(n, static_cast<size_t>(from.size() - from_offset));
      std::copy_n(from.bytes_.begin() + from_offset, available, buffer.begin());
    }
    write(buffer.data(), n);
  }
  void truncate() {
    bytes_.clear();
    pos_ = 0;
  }

 private:
  Bytes bytes_;
  int64_t pos_ = 0;
};

// The whole image as its writer sees it, piece by piece.
Bytes pieces_of(const FileImage& image) {
  Bytes out;
  EXPECT_TRUE(image.for_each_piece([&](const uint8_t* data, size_t length) {
    EXPECT_GT(length, 0u);
    out.insert(out.end(), data, data + length);
    return true;
  }));
  return out;
}

// Every way of reading the image gives the reference's bytes.
void expect_same(const FileImage& image, const FlatImage& flat, const std::string& where) {
  ASSERT_EQ(image.size(), flat.size()) << where;
  ASSERT_EQ(image.tell(), flat.tell()) << where;
  ASSERT_EQ(image.bytes(), flat.bytes()) << where;
  ASSERT_EQ(pieces_of(image), flat.bytes()) << where;
  ASSERT_LE(static_cast<int64_t>(image.extent_count()), image.size()) << where;  // no empty extent
}

// One step, done to image `target` (0 or 1) of both worlds.
struct Op {
  enum Kind { kSeek, kWrite, kRead, kCopy, kTruncate, kAssign };
  Kind kind = kSeek;
  int target = 0;
  int64_t offset = 0;  // kSeek: where; kCopy: the source offset
  size_t n = 0;        // bytes to write, read or copy
  int source = 0;      // kCopy, kAssign: the other image (or the same)
};

Op seek(int target, int64_t offset) { return Op{Op::kSeek, target, offset, 0, 0}; }
Op write(int target, size_t n) { return Op{Op::kWrite, target, 0, n, 0}; }
Op read(int target, size_t n) { return Op{Op::kRead, target, 0, n, 0}; }
Op copy(int target, int source, int64_t offset, size_t n) { return Op{Op::kCopy, target, offset, n, source}; }
Op truncate(int target) { return Op{Op::kTruncate, target, 0, 0, 0}; }
Op assign(int target, int source) { return Op{Op::kAssign, target, 0, 0, source}; }

// How the images of a case begin.
enum class Start {
  kBytes,   // from a block of bytes, which has no room to spare
  kBuffer,  // from a buffer with room to spare, as a load leaves it
};

FileImage start_image(const std::string& name, const Bytes& bytes, Start start) {
  if (start == Start::kBytes) return FileImage(name, bytes);
  FileImage::Buffer buffer(static_cast<int64_t>(bytes.size()) + 5000);
  std::copy(bytes.begin(), bytes.end(), buffer.data());
  return FileImage(name, std::move(buffer), static_cast<int64_t>(bytes.size()));
}

// Both worlds: images 0 and 1 of each.
class Worlds {
 public:
  Worlds(const Bytes& first, const Bytes& second, Start start)
      : images_{start_image("a", first, start), start_image("b", second, start)},
        flats_{FlatImage(first), FlatImage(second)} {}

  void apply(const Op& op, uint32_t seed) {
    FileImage& image = images_[op.target];
    FlatImage& flat = flats_[op.target];
    switch (op.kind) {
      case Op::kSeek:
        image.seek(op.offset);
        flat.seek(op.offset);
        break;
      case Op::kWrite: {
        const Bytes data = fixture_pattern(op.n, seed);
        image.write(data.data(), data.size());
        flat.write(data.data(), data.size());
        break;
      }
      case Op::kRead: {
        Bytes got(op.n, 0xEE);
        Bytes want(op.n, 0xEE);
        const int64_t at = image.tell();
        Bytes got_at(op.n, 0xEE);
        EXPECT_EQ(image.read_at(at, got_at.data(), got_at.size()), flat.read(want.data(), want.size()));
        EXPECT_EQ(image.read(got.data(), got.size()), static_cast<size_t>(flat.tell() - at));
        EXPECT_EQ(got, want);
        EXPECT_EQ(got_at, want);
        break;
      }
      case Op::kCopy:
        image.copy_from(images_[op.source], op.offset, op.n);
        flat.copy_from(flats_[op.source], op.offset, op.n);
        break;
      case Op::kTruncate:
        image.truncate();
        flat.truncate();
        break;
      case Op::kAssign:
        image = images_[op.source];
        flat = flats_[op.source];
        break;
    }
  }

  void expect_all_same(const std::string& where) const {
    for (int k = 0; k < 2; ++k) expect_same(images_[k], flats_[k], where + ", image " + std::to_string(k));
  }
  const FileImage& image(int k) const { return images_[k]; }

 private:
  FileImage images_[2];
  FlatImage flats_[2];
};

struct Case {
  const char* name;
  Bytes first, second;  // the two images at the start
  std::vector<Op> ops;
};

TEST(FileImageExtents, HandMadeCasesMatchTheFlatImage) {
  const Bytes ten = fixture_pattern(10, 1);
  const Bytes big = fixture_pattern(3000, 2);
  const std::vector<Case> cases = {
      {"overlapping copy up", ten, {}, {seek(0, 3), copy(0, 0, 0, 6), read(0, 4)}},
      {"overlapping copy down", ten, {}, {seek(0, 1), copy(0, 0, 4, 6), seek(0, 0), read(0, 20)}},
      {"copy onto itself", ten, {}, {seek(0, 2), copy(0, 0, 2, 5)}},
      {"copy that runs past the end of the image it grows", ten, {}, {seek(0, 6), copy(0, 0, 2, 9)}},
      {"copy from past the end reads zeros", ten, {}, {seek(0, 2), copy(0, 0, 10, 3), seek(0, 8), copy(0, 0, 50, 4)}},
      {"copy from a negative offset reads zeros", ten, {}, {seek(0, 4), copy(0, 0, -3, 3)}},
      {"copy to past the end zero-fills the gap", ten, {}, {seek(0, 25), copy(0, 0, 1, 4), seek(0, 9), read(0, 30)}},
      {"nothing copied changes nothing", ten, {}, {seek(0, 40), copy(0, 0, 3, 0), write(0, 0)}},
      {"write past the end, then read the gap", ten, {}, {seek(0, 17), write(0, 3), seek(0, 8), read(0, 12)}},
      {"write over many extents", big, {},
       {seek(0, 100), copy(0, 0, 2000, 50), seek(0, 400), copy(0, 0, 10, 30), seek(0, 90), write(0, 400)}},
      {"write inside one extent of a chunk seen twice", big, {},
       {seek(0, 1000), copy(0, 0, 0, 500), seek(0, 100), write(0, 20), seek(0, 1050), read(0, 40)}},
      {"truncate, then write further on", ten, {}, {truncate(0), seek(0, 5), write(0, 2), copy(0, 0, 0, 9)}},
      {"truncate to nothing, then read", ten, {}, {truncate(0), read(0, 5), copy(0, 0, 0, 3)}},
      {"a negative seek keeps the position", ten, {}, {seek(0, 4), seek(0, -1), write(0, 2)}},
      {"appends one by one, then copied away", {}, ten,
       {write(0, 1), write(0, 1), write(0, 3), seek(1, 2), copy(1, 0, 0, 5), seek(0, 1), write(0, 2), write(0, 9)}},
      {"copies between two images both ways", ten, big,
       {seek(0, 4), copy(0, 1, 100, 200), seek(1, 2990), copy(1, 0, 0, 30), seek(0, 0), write(0, 300), seek(1, 0),
        copy(1, 0, 250, 100)}},
      {"writing into the source leaves the copy alone", ten, {},
       {seek(1, 0), copy(1, 0, 0, 10), seek(0, 3), write(0, 4), seek(0, 10), write(0, 5), seek(1, 10), copy(1, 1, 0, 4)}},
      {"writing into the copy leaves the source alone", ten, {},
       {seek(1, 0), copy(1, 0, 0, 10), seek(1, 2), write(1, 3), seek(1, 10), write(1, 1)}},
      {"an image copied whole shares nothing it can see change", big, {},
       {assign(1, 0), seek(0, 5), write(0, 10), seek(1, 2999), write(1, 10), seek(0, 3000), write(0, 4)}},
      {"a copy within one image that writes over its own source", big, {},
       {seek(0, 500), copy(0, 0, 0, 2000), seek(0, 0), copy(0, 0, 600, 2400), seek(0, 2990), copy(0, 0, 2000, 100)}},
      {"copies from the other image past its end", ten, ten, {seek(0, 8), copy(0, 1, 7, 10), seek(0, 30), copy(0, 1, 20, 2)}},
      // A copy a little way up inside the image moves the extents of its
      // range as one; what lies past the range and below its new place stays.
      {"copy up of a range of many pieces, with pieces past it", big, ten,
       {seek(0, 100), copy(0, 1, 0, 10), seek(0, 300), copy(0, 1, 2, 5), seek(0, 2500), copy(0, 1, 1, 8), seek(0, 2600),
        copy(0, 1, 3, 3), seek(0, 150), copy(0, 0, 100, 2400), seek(0, 160), copy(0, 0, 150, 2450), seek(0, 2590),
        read(0, 30)}},
      {"copy up of a range that ends at the end grows the image", big, {},
       {seek(0, 1010), copy(0, 0, 1000, 2000), seek(0, 1013), copy(0, 0, 1010, 2000), seek(0, 2990), read(0, 40)}},
      {"writes and reads below, inside and past ranges copied up", big, ten,
       {seek(0, 50), copy(0, 0, 40, 2900), seek(0, 2000), write(0, 10), seek(0, 45), write(0, 3), seek(0, 1500),
        read(0, 600), seek(0, 10), copy(0, 0, 0, 2990), seek(0, 3100), write(0, 5), seek(0, 2995), copy(0, 1, 0, 10),
        seek(0, 20), copy(0, 0, 5, 3000), seek(0, 0), read(0, 4000)}},
      {"an image copied whole after a copy up shares nothing it can see change", big, {},
       {seek(0, 7), copy(0, 0, 0, 2500), assign(1, 0), seek(1, 100), write(1, 50), seek(0, 2400), write(0, 200),
        seek(1, 9), copy(1, 1, 1, 2990), seek(0, 1), copy(0, 1, 0, 3000)}},
      {"copies up one after another, each over the last one's place", ten, big,
       {seek(0, 5), copy(0, 1, 0, 40), seek(0, 6), copy(0, 0, 5, 40), seek(0, 8), copy(0, 0, 6, 40), seek(0, 9),
        copy(0, 0, 8, 41), seek(0, 0), write(0, 9)}},
  };
  for (const Start start : {Start::kBytes, Start::kBuffer}) {
    uint32_t seed = 100;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (start == Start::kBuffer ? ", from a buffer" : ""));
      Worlds worlds(c.first, c.second, start);
      for (size_t k = 0; k < c.ops.size(); ++k) {
        worlds.apply(c.ops[k], ++seed);
        worlds.expect_all_same("after step " + std::to_string(k + 1));
      }
    }
  }
}

// The in-place writer moves every lump behind a level that grew, one lump
// at a time from the last down. Lumps that lay back to back in one chunk
// come back together as one extent, so the next level's move is as cheap.
TEST(FileImageExtents, LumpsMovedUpOneByOneStayOneExtent) {
  struct Move {
    int64_t grow;   // how far every lump moves
    size_t extents;  // the extents after the move: the head, the grown level's bytes, the moved lumps
  };
  const Move moves[] = {{7, 3}, {1, 3}, {4096, 3}};
  FileImage image("a", fixture_pattern(20000, 3));
  FlatImage flat(fixture_pattern(20000, 3));
  const int64_t level_end = 2000;  // the lumps from here on are 18 of 1000 bytes
  for (const Move& move : moves) {
    const int64_t moved = image.size() - 20000;  // how far the lumps are from their first place
    const int64_t shift = moved + move.grow;     // and will be
    for (int64_t lump = 17; lump >= 0; --lump) {
      const int64_t from = level_end + moved + lump * 1000;
      image.seek(from + move.grow);
      image.copy_from(image, from, 1000);
      flat.seek(from + move.grow);
      flat.copy_from(flat, from, 1000);
    }
    const Bytes grown = fixture_pattern(static_cast<size_t>(shift), 4);
    image.seek(level_end);
    image.write(grown.data(), grown.size());
    flat.seek(level_end);
    flat.write(grown.data(), grown.size());
    expect_same(image, flat, "after a move of " + std::to_string(move.grow));
    EXPECT_EQ(image.extent_count(), move.extents) << move.grow;
  }
}

// With gaps between the lumps the stale bytes of each gap stay where they
// were, as a flat file keeps them: the moved lumps do not join up.
TEST(FileImageExtents, StaleBytesInTheGapsStayWhereTheyWere) {
  FileImage image("a", fixture_pattern(10000, 5));
  FlatImage flat(fixture_pattern(10000, 5));
  for (int64_t lump = 9; lump >= 1; --lump) {  // lumps of 998 bytes every 1000, moved up by 10
    image.seek(lump * 1000 + 10);
    image.copy_from(image, lump * 1000, 998);
    flat.seek(lump * 1000 + 10);
    flat.copy_from(flat, lump * 1000, 998);
  }
  expect_same(image, flat, "after the move");
  EXPECT_EQ(image.extent_count(), 1u + 9u + 8u);  // the head, the nine lumps, the eight gaps between them
}

// A gap past the end longer than the writer's gathering buffer and extents
// long enough to be handed over whole come out in order, and a sink that
// refuses stops the walk.
TEST(FileImageExtents, PiecesCoverLongZeroRunsAndLongExtents) {
  FileImage image;
  FlatImage flat;
  const Bytes head = fixture_pattern(70000, 6);
  const Bytes tail = fixture_pattern(5, 7);
  for (const auto& [offset, data] : std::vector<std::pair<int64_t, const Bytes*>>{{0, &head}, {700000, &tail}}) {
    image.seek(offset);
    image.write(data->data(), data->size());
    flat.seek(offset);
    flat.write(data->data(), data->size());
  }
  image.seek(650000);
  image.copy_from(image, 100, 40000);  // a long piece of a chunk, after a zero run
  flat.seek(650000);
  flat.copy_from(flat, 100, 40000);
  expect_same(image, flat, "assembled");

  int calls = 0;
  EXPECT_FALSE(image.for_each_piece([&](const uint8_t*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// Thousands of random steps over two images that begin as `start` says,
// against the reference after every one of them.
void random_sequence(Start start) {
  std::mt19937 random(20240611);
  auto below = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint32_t>(n)); };
  Worlds worlds(fixture_pattern(1500, 8), fixture_pattern(700, 9), start);
  size_t most_extents = 0;
  for (int step = 1; step <= 6000; ++step) {
    const int target = static_cast<int>(below(2));
    const int64_t size = worlds.image(target).size();
    const int64_t roll = below(100);
    Op op;
    if (size > 6000 && roll < 5) {  // keeps the images small enough to compare whole at every step
      op = truncate(target);
    } else if (roll < 15) {
      op = seek(target, below(10) == 0 ? -1 - below(5) : below(size + 64));
    } else if (roll < 40) {
      op = write(target, static_cast<size_t>(below(10) == 0 ? below(400) : below(12)));
    } else if (roll < 52) {
      op = read(target, static_cast<size_t>(below(200)));
    } else if (roll < 97) {
      const int source = below(3) == 0 ? 1 - target : target;
      const int64_t from_size = worlds.image(source).size();
      op = copy(target, source, below(from_size + 40) - 8, static_cast<size_t>(below(300)));
    } else if (roll < 98) {
      op = truncate(target);
    } else {
      op = assign(target, 1 - target);
    }
    worlds.apply(op, static_cast<uint32_t>(step));
    worlds.expect_all_same("after random step " + std::to_string(step));
    if (testing::Test::HasFatalFailure()) return;
    most_extents = std::max({most_extents, worlds.image(0).extent_count(), worlds.image(1).extent_count()});
  }
  std::printf("[ extents  ] at most %zu extents in one image\n", most_extents);
}

TEST(FileImageExtents, SeededRandomSequenceMatchesTheFlatImage) {
  for (const Start start : {Start::kBytes, Start::kBuffer}) {
    SCOPED_TRACE(start == Start::kBuffer ? "from a buffer" : "from bytes");
    random_sequence(start);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
