// The level workspace: the header and the directory of the WAD file a run
// reads, kept current as its levels are written, and the level in hand:
// its marker's index, the lumps it holds in memory and the ones it was
// given. The driver owns one per input file, so two files can be open at
// once; the WAD directory functions (wad/levels.h), the reader and writer
// (wad/wad.h) and the patch file codec (formats/patch.h) fill and read it.
// Everything is addressed by directory index; a level's lumps by name.
//
// The first sketch had one global workspace of eleven slots per level; it
// is an object now, and a level is its marker plus the named entries after
// it, so that a format can carry or add lumps the ten names do not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/level.h"
#include "wad/records.h"

// LevelWorkspace::level while no level is in hand yet.
constexpr int32_t kNoLevel = -1;

// One lump in memory: its bytes as in the file; none when the lump is not
// in memory (held empty bytes are a lump of size 0). A changed lump shorter
// than its entry's size is followed by zero bytes up to that size: a
// zero-filled lump is held as no bytes at all. An optional of the bytes that
// takes one pointer per directory entry, since a file may have a great many.
class LumpData {
 public:
  LumpData() = default;
  LumpData(std::vector<uint8_t> bytes) : bytes_(std::make_unique<std::vector<uint8_t>>(std::move(bytes))) {}
  LumpData& operator=(std::vector<uint8_t> bytes) {
    bytes_ = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    return *this;
  }
  LumpData(const LumpData& other)
      : bytes_(other.bytes_ ? std::make_unique<std::vector<uint8_t>>(*other.bytes_) : nullptr) {}
  LumpData& operator=(const LumpData& other) {
    if (this != &other) *this = LumpData(other);
    return *this;
  }
  LumpData(LumpData&&) noexcept = default;
  LumpData& operator=(LumpData&&) noexcept = default;

  bool has_value() const { return bytes_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // REQUIRES: has_value().
  const std::vector<uint8_t>& operator*() const { return *bytes_; }
  std::vector<uint8_t>& operator*() { return *bytes_; }
  const std::vector<uint8_t>* operator->() const { return bytes_.get(); }
  void reset() { bytes_.reset(); }

 private:
  std::unique_ptr<std::vector<uint8_t>> bytes_;
};

struct LevelWorkspace {
  LevelWorkspace() = default;
  LevelWorkspace(const LevelWorkspace&) = delete;
  LevelWorkspace& operator=(const LevelWorkspace&) = delete;

  WadHeader header{};                 // host order
  std::vector<DirEntry> dir_in;       // the directory of the file as it now is, host order
  std::vector<DirEntry> dir_out;      // the directory to be written: new sizes of the level in hand
  std::vector<LumpData> lump_data;    // per entry
  std::vector<int32_t> lump_changed;  // per entry: 1 = write from lump_data
  std::vector<int32_t> entry_count;   // per entry: number of records (the level in hand's entries)
  int32_t level = kNoLevel;           // marker index of the level in hand
  int32_t episode = 0;                // the level's numbers: E#M#'s digits, MAPnn's 0 and nn, a patch header's + 1
  int32_t mission = 0;
  double patch_version = 0.0;         // a patch file's version number
  LevelFormat format = LevelFormat::kDoom;  // the format of the level in hand's records
  size_t level_end = 0;               // the entry after the last lump of the level in hand
  std::vector<size_t> added;          // entries the level in hand was given (lumps it lacked, its GL set), ascending
  // Entries the level in hand's pass took out of the directory (lumps of an
  // old GL set beyond the new set's), until the pass is written: each with
  // its index in the directory before the pass, ascending, and its entry
  // then (offset brought up to date).
  std::vector<std::pair<size_t, DirEntry>> dropped;
  size_t dropped_count = 0;           // how many entries the level in hand took out, written or not
  size_t gl_end = 0;                  // the entry after the GL set installed after the level in hand; 0: none

  // What the WAD writer (wad/wad.h) keeps between passes, so that a pass
  // costs what its level costs. Once a pass has laid the file out, its
  // offsets ascend without overlap from the header on, and a later pass
  // moves the lumps after its level by one distance: the offsets of those
  // entries are brought up to date only when a level reaches them, and the
  // directory reaches the image once, at the end.
  bool laid_out = false;           // a pass has laid the file out
  int64_t directory_pending = 0;   // bytes of the directory that the image lacks at header.dir_offset
  size_t shift_from = 0;           // the entries from this index on lie `shift` bytes beyond their offsets here
  int64_t shift = 0;
  std::vector<size_t> gaps;        // laid out: entries that begin past the end of the one before, counted back from the end (ascending)

  // The entry after the last one the level in hand's pass may change: its
  // own lumps, and the GL set that follows them.
  size_t changes_end() const { return level_end > gl_end ? level_end : gl_end; }

  // Makes the per-entry arrays `count` entries each, zero-filled.
  void allocate(int32_t count);
  // Empties the per-entry arrays and forgets the level in hand.
  void release();
  // Brings the offsets of the entries below `end` up to date (every entry
  // with SIZE_MAX).
  void settle(size_t end);
  // The entry at `index` was inserted, or (`inserted` false) removed: the
  // entries after it keep what they owe.
  void moved(size_t index, bool inserted);
};
