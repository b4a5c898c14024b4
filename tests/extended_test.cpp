// The extended node format: the encoder's bytes for a tree worked by hand,
// the compressed form as the same bytes in one zlib stream, and the choice
// of the format for levels past each vanilla limit. A level that fits is
// written as a vanilla-only build writes it; one that does not is written
// in XNOD with the reason a vanilla-only build refuses it with; and a level
// built with and without the force option has the same tree.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/builds.h"
#include "formats/doom.h"
#include "levelgen.h"
#include "nodes/encode/extended.h"
#include "nodes/encode/vanilla.h"
#include "support/soundness.h"
#include "validate.h"
#include "wadfile.h"

namespace {

const NamedLump* lump_named(const std::vector<NamedLump>& lumps, const char* name) {
  for (const NamedLump& lump : lumps) {
    if (lump.name == name) return &lump;
  }
  return nullptr;
}

// A tree as the node lumps of either format give it back: the partitions,
// boxes and children, each subsector's seg list, and the vertices (own,
// then added, all in 16.16: exact for the added ones of XNOD, whole units
// for the rest).
struct DecodedTree {
  std::vector<int64_t> vertices;  // x, y pairs, in 16.16
  std::vector<std::vector<int64_t>> subsectors;  // per subsector: v1, v2, linedef, side of each seg
  std::vector<int64_t> nodes;     // per node: x, y, dx, dy, 8 box fields, right child, left child (leaf: -1 - n)
  bool operator==(const DecodedTree&) const = default;
};

struct Reader {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  uint64_t take(size_t n, bool is_signed) {
    EXPECT_LE(at + n, bytes.size()) << "a record runs past the end of its lump";
    if (at + n > bytes.size()) {
      at = bytes.size() + 1;  // ends every loop over the records
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
    at += n;
    if (is_signed && n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);
    return v;
  }
  int64_t u(size_t n) { return static_cast<int64_t>(take(n, false)); }
  int64_t s(size_t n) { return static_cast<int64_t>(take(n, true)); }
};

int64_t child_of(int64_t field, int64_t leaf_bit) {
  return (field & leaf_bit) != 0 ? -1 - (field & (leaf_bit - 1)) : field;
}

DecodedTree decode_vanilla(const std::vector<NamedLump>& lumps) {
  DecodedTree tree;
  Reader v{lump_named(lumps, "VERTEXES")->bytes};
  while (v.at + 1 < v.bytes.size()) tree.vertices.push_back(v.s(2) * 65536);
  Reader segs{lump_named(lumps, "SEGS")->bytes};
  std::vector<std::vector<int64_t>> all;
  while (segs.at < segs.bytes.size()) {
    const int64_t v1 = segs.u(2), v2 = segs.u(2);
    segs.u(2);  // angle
    const int64_t linedef = segs.u(2), side = segs.u(2);
    segs.u(2);  // offset
    all.push_back({v1, v2, linedef, side});
  }
  Reader ss{lump_named(lumps, "SSECTORS")->bytes};
  while (ss.at < ss.bytes.size()) {
    const int64_t count = ss.u(2), first = ss.u(2);
    std::vector<int64_t> list;
    for (int64_t k = first; k < first + count && k < static_cast<int64_t>(all.size()); ++k) {
      list.insert(list.end(), all[static_cast<size_t>(k)].begin(), all[static_cast<size_t>(k)].end());
    }
    tree.subsectors.push_back(list);
  }
  Reader n{lump_named(lumps, "NODES")->bytes};
  while (n.at < n.bytes.size()) {
    for (int k = 0; k < 12; ++k) tree.nodes.push_back(n.s(2));
    for (int k = 0; k < 2; ++k) tree.nodes.push_back(child_of(n.u(2), 0x8000));
  }
  return tree;
}

// The NODES lump of XNOD, or of ZNOD inflated, with VERTEXES before it.
DecodedTree decode_extended(const std::vector<NamedLump>& lumps, std::vector<uint8_t>* body = nullptr) {
  DecodedTree tree;
  EXPECT_TRUE(lump_named(lumps, "SEGS")->bytes.empty());
  EXPECT_TRUE(lump_named(lumps, "SSECTORS")->bytes.empty());
  const std::vector<uint8_t>& nodes = lump_named(lumps, "NODES")->bytes;
  EXPECT_GE(nodes.size(), 4u);
  std::vector<uint8_t> plain(nodes.begin() + 4, nodes.end());
  if (std::memcmp(nodes.data(), "ZNOD", 4) == 0) {
    uLongf size = 64 * nodes.size() + 1024;
    plain.assign(size, 0);
    EXPECT_EQ(uncompress(plain.data(), &size, nodes.data() + 4, static_cast<uLong>(nodes.size() - 4)), Z_OK);
    plain.resize(size);
  } else {
    EXPECT_EQ(std::memcmp(nodes.data(), "XNOD", 4), 0);
  }
  if (body != nullptr) *body = plain;
  Reader v{lump_named(lumps, "VERTEXES")->bytes};
  while (v.at + 1 < v.bytes.size()) tree.vertices.push_back(v.s(2) * 65536);
  Reader r{plain};
  EXPECT_EQ(r.u(4) * 2, static_cast<int64_t>(tree.vertices.size()));  // own vertices: those in VERTEXES
  for (int64_t k = r.u(4) * 2; k > 0; --k) tree.vertices.push_back(r.s(4));
  std::vector<int64_t> counts(static_cast<size_t>(r.u(4)));
  for (int64_t& c : counts) c = r.u(4);
  const int64_t segs = r.u(4);
  int64_t read = 0;
  for (const int64_t c : counts) {
    std::vector<int64_t> list;
    for (int64_t k = 0; k < c; ++k, ++read) {
      const int64_t v1 = r.u(4), v2 = r.u(4), linedef = r.u(2), side = r.u(1);
      list.insert(list.end(), {v1, v2, linedef, side});
    }
    tree.subsectors.push_back(list);
  }
  EXPECT_EQ(read, segs);
  for (int64_t k = r.u(4); k > 0; --k) {
    for (int f = 0; f < 12; ++f) tree.nodes.push_back(r.s(2));
    for (int f = 0; f < 2; ++f) tree.nodes.push_back(child_of(r.u(4), int64_t{1} << 31));
  }
  EXPECT_EQ(r.at, plain.size()) << "bytes after the nodes";
  return tree;
}

// A tree of three kept vertices and one split vertex at (32.5, -16.25),
// two leaves and one node, with every field worked out below.
NodesTree hand_tree() {
  NodesTree tree;
  tree.vertices = {{0, 0}, {64, 0}, {64, 64}, {33, -16}};
  tree.split_points = {{0x208000, -0x104000}};
  tree.counts.kept_vertices = 3;
  NodesSeg a{0, 1, 0, 0, 0, 0};
  NodesSeg b{1, 3, 70, 1, 0x4000, 5};
  NodesSeg c{3, 2, 2, 0, 0x8000, 0};
  tree.segs = {a, b, c};
  tree.subsectors = {{0, 1}, {1, 2}};
  tree.nodes = {NodesNode{0, 0, 64, -64, {64, 0, 0, 64}, {-1, -16, 33, 64}, {true, 0}, {true, 1}}};
  return tree;
}

TEST(ExtendedEncoder, WritesTheTreeByteForByte) {
  const NodesEncoded encoded = extended_encode(hand_tree(), ExtendedForm::kPlain);
  ASSERT_TRUE(encoded.ok) << encoded.error.reason;
  ASSERT_EQ(encoded.lumps.size(), 4u);
  EXPECT_EQ(encoded.lumps[0].name, "VERTEXES");
  EXPECT_EQ(encoded.lumps[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0, 64, 0, 0, 0, 64, 0, 64, 0}));
  EXPECT_EQ(encoded.lumps[1].name, "SEGS");
  EXPECT_TRUE(encoded.lumps[1].bytes.empty());
  EXPECT_EQ(encoded.lumps[2].name, "SSECTORS");
  EXPECT_TRUE(encoded.lumps[2].bytes.empty());
  EXPECT_EQ(encoded.lumps[3].name, "NODES");
  const std::vector<uint8_t> want = {
      'X', 'N', 'O', 'D',
      3, 0, 0, 0, 1, 0, 0, 0,                         // own and added vertices
      0x00, 0x80, 0x20, 0x00, 0x00, 0xC0, 0xEF, 0xFF,  // (32.5, -16.25)
      2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,              // two subsectors of 1 and 2 segs
      3, 0, 0, 0,                                      // three segs
      0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,                 // 0 -> 1, linedef 0, front
      1, 0, 0, 0, 3, 0, 0, 0, 70, 0, 1,                // 1 -> 3, linedef 70, back
      3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0,                 // 3 -> 2, linedef 2, front
      1, 0, 0, 0,                                      // one node
      0, 0, 0, 0, 64, 0, 0xC0, 0xFF,                   // from (0, 0) by (64, -64)
      // The boxes from the segs' exact ends, not the tree's own: the split
      // vertex's -16.25 and 32.5 reach -17 and 32, not its rounded (33, -16).
      0, 0, 0, 0, 0, 0, 64, 0,                         // right box: top, bottom, left, right
      64, 0, 0xEF, 0xFF, 32, 0, 64, 0,                 // left box
      0, 0, 0, 0x80, 1, 0, 0, 0x80,                    // leaves 0 and 1
  };
  EXPECT_EQ(encoded.lumps[3].bytes, want);

  // The compressed form: "ZNOD", then the same bytes in one zlib stream.
  const NodesEncoded compressed = extended_encode(hand_tree(), ExtendedForm::kCompressed);
  ASSERT_TRUE(compressed.ok) << compressed.error.reason;
  std::vector<uint8_t> body;
  EXPECT_EQ(decode_extended(compressed.lumps, &body), decode_extended(encoded.lumps));
  EXPECT_EQ(body, std::vector<uint8_t>(want.begin() + 4, want.end()));
  EXPECT_EQ(std::memcmp(compressed.lumps[3].bytes.data(), "ZNOD", 4), 0);

  // A seg on a line a 16-bit field cannot name (65535 is "no line").
  NodesTree far = hand_tree();
  far.segs[1].linedef = 65535;
  const NodesEncoded refused = extended_encode(far, ExtendedForm::kPlain);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.reason, "a seg lies on linedef 65535; a seg names at most linedef 65534");
}

// Triangles turned every which way on a grid, each three one-sided lines:
// few sides for their vertices, and many splits, since every partition
// crosses some of them, so that a level of them passes the vanilla vertex
// limit during the build while its sides still fit.
BuildInput triangles(int32_t across) {
  static constexpr int32_t kDirections[12][2] = {{24, 0},    {21, 12},   {12, 21},  {0, 24},  {-12, 21}, {-21, 12},
                                                 {-24, 0},   {-21, -12}, {-12, -21}, {0, -24}, {12, -21}, {21, -12}};
  BuildInput input;
  uint64_t state = 12345;
  auto next = [&](int32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(n));
  };
  for (int32_t i = 0; i < across; ++i) {
    for (int32_t j = 0; j < across; ++j) {
      const int32_t cx = -12000 + 64 * i;
      const int32_t cy = -12000 + 64 * j;
      const int32_t turn = next(4);
      const int32_t first = static_cast<int32_t>(input.vertices.size());
      for (int32_t k = 0; k < 3; ++k) {
        const int32_t* d = kDirections[turn + 4 * k];
        input.vertices.push_back({cx + d[0] + next(7) - 3, cy + d[1] + next(7) - 3});
      }
      for (int32_t k = 0; k < 3; ++k) input.lines.push_back({first + k, first + (k + 1) % 3, false});
    }
  }
  return input;
}

struct LevelCase {
  const char* what;
  BuildInput input;
  bool fits;                   // the vanilla format holds it
  const char* misfit_begins;   // with kAuto, how the reason it does not fit begins
};

std::vector<LevelCase> level_cases() {
  std::vector<LevelCase> cases;
  cases.push_back({"400 lines", doom_build_input(levelgen_make(3, 400)), true, ""});
  cases.push_back({"24000 lines (the largest the vanilla format holds)", doom_build_input(levelgen_make(9, 24000)),
                   true, ""});
  cases.push_back({"40000 lines: sides and own vertices past 32767", doom_build_input(levelgen_make(9, 40000)),
                   false, "more than 32767 segs ("});
  cases.push_back({"10000 triangles: the split vertices pass 32768", triangles(100), false, "the splits need "});
  return cases;
}

// Each level in each mode: a vanilla-only build, the automatic choice, and
// the forced forms, plain and compressed.
TEST(ExtendedChoice, EachLimitInEachMode) {
  for (const LevelCase& c : level_cases()) {
    SCOPED_TRACE(c.what);
    BuildConsole console(BuildConsole::Target::kCapture, true);
    const LevelBuild vanilla = driver_build_level(c.input, console, 1, NodeFormat::kVanillaOnly);
    const LevelBuild automatic = driver_build_level(c.input, console, 1, NodeFormat::kAuto);
    const LevelBuild forced = driver_build_level(c.input, console, 1, NodeFormat::kExtended);
    const LevelBuild compressed = driver_build_level(c.input, console, 1, NodeFormat::kCompressed);
    ASSERT_TRUE(automatic.ok) << automatic.error.reason;
    ASSERT_TRUE(forced.ok) << forced.error.reason;
    ASSERT_TRUE(compressed.ok) << compressed.error.reason;
    EXPECT_STREQ(forced.format, "XNOD");
    EXPECT_STREQ(compressed.format, "ZNOD");
    EXPECT_EQ(vanilla.ok, c.fits) << vanilla.error.reason;
    const DecodedTree extended_tree = decode_extended(forced.lumps);
    EXPECT_EQ(decode_extended(compressed.lumps), extended_tree);
    if (c.fits) {
      // Written as the vanilla-only build writes it, with the same tree as
      // the forced form, whose added vertices round to the vanilla ones.
      EXPECT_STREQ(automatic.format, "vanilla");
      EXPECT_EQ(automatic.misfit, "");
      EXPECT_EQ(automatic.lumps.size(), vanilla.lumps.size());
      for (size_t k = 0; k < vanilla.lumps.size() && k < automatic.lumps.size(); ++k) {
        EXPECT_EQ(automatic.lumps[k].bytes, vanilla.lumps[k].bytes) << vanilla.lumps[k].name;
      }
      EXPECT_EQ(automatic.blockmap.bytes, vanilla.blockmap.bytes);
      DecodedTree from_vanilla = decode_vanilla(vanilla.lumps);
      // The vanilla file's split vertices are the exact points rounded to a
      // neighbouring unit (the nearest one unless it would put a seg
      // beyond a written line); the level's own are the same.
      // Each box reaches the exact places: an edge the same as the vanilla
      // one, or one unit beyond it where a split vertex lies there.
      EXPECT_EQ(extended_tree.subsectors, from_vanilla.subsectors);
      ASSERT_EQ(extended_tree.nodes.size(), from_vanilla.nodes.size());
      int64_t widened = 0;
      for (size_t k = 0; k < extended_tree.nodes.size(); ++k) {
        const size_t field = k % 14;
        const int64_t gap = extended_tree.nodes[k] - from_vanilla.nodes[k];
        if (field < 4 || field >= 12) {
          ASSERT_EQ(gap, 0) << "node field " << k;
        } else {
          const bool upper = field % 4 == 0 || field % 4 == 3;  // top or right edge
          ASSERT_EQ(gap, upper ? std::abs(gap) : -std::abs(gap)) << "box field " << k << " shrank";
          ASSERT_LE(std::abs(gap), 1) << "box field " << k;
          widened += gap != 0;
        }
      }
      EXPECT_GT(widened, 0) << "no box reaches past a rounded split vertex";
      ASSERT_EQ(extended_tree.vertices.size(), from_vanilla.vertices.size());
      const size_t own = 2 * lump_named(forced.lumps, "VERTEXES")->bytes.size() / 4;
      for (size_t k = 0; k < extended_tree.vertices.size(); ++k) {
        const int64_t gap = extended_tree.vertices[k] - from_vanilla.vertices[k];
        if (k < own) {
          ASSERT_EQ(gap, 0) << "own vertex field " << k;
        } else {
          ASSERT_LT(std::abs(gap), 65536) << "split vertex field " << k;
        }
      }
    } else {
      // Built to the end in XNOD, for the reason the vanilla-only build
      // gives; the same bytes as the forced form.
      EXPECT_STREQ(automatic.format, "XNOD");
      EXPECT_TRUE(automatic.misfit.starts_with(c.misfit_begins)) << automatic.misfit;
      EXPECT_TRUE(vanilla.error.reason.starts_with(c.misfit_begins)) << vanilla.error.reason;
      if (std::string(c.misfit_begins).starts_with("more than")) {
        EXPECT_EQ(automatic.misfit, vanilla.error.reason);
      }
      EXPECT_EQ(decode_extended(automatic.lumps), extended_tree);
      EXPECT_EQ(automatic.lumps[3].bytes, forced.lumps[3].bytes);
    }
    // The tree in the file is the builder's tree.
    BuildConsole quiet(BuildConsole::Target::kCapture, true);
    NodesOptions options;
    options.limits = extended_limits();
    const NodesResult made = nodes_make(c.input, quiet, options);
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(extended_tree.subsectors.size(), made.tree.subsectors.size());
    EXPECT_EQ(extended_tree.nodes.size(), 14 * made.tree.nodes.size());
    EXPECT_EQ(extended_tree.vertices.size(), 2 * made.tree.vertices.size());
    for (size_t k = 0; k < made.tree.split_points.size(); ++k) {
      const size_t at = 2 * (static_cast<size_t>(made.tree.counts.kept_vertices) + k);
      ASSERT_LT(at + 1, extended_tree.vertices.size());
      ASSERT_EQ(extended_tree.vertices[at], made.tree.split_points[k].x) << k;
      ASSERT_EQ(extended_tree.vertices[at + 1], made.tree.split_points[k].y) << k;
    }
  }
}

// More linedefs than a seg's 16-bit field can name: refused before
// building, in every mode that may write extended nodes.
TEST(ExtendedChoice, TooManyLinedefsIsRefused) {
  BuildInput input;
  input.vertices = {{0, 0}, {1, 0}};
  input.lines.assign(65536, BuildLine{0, 1, false});
  BuildConsole console(BuildConsole::Target::kCapture, true);
  for (const NodeFormat format : {NodeFormat::kAuto, NodeFormat::kExtended, NodeFormat::kCompressed}) {
    const LevelBuild build = driver_build_level(input, console, 1, format);
    EXPECT_FALSE(build.ok);
    EXPECT_EQ(build.error.reason, "the level has 65536 linedefs; a seg's 16-bit linedef field names at most 65535");
  }
  EXPECT_EQ(console.take_captured(), "") << "nothing printed for a level refused before building";
  const LevelBuild vanilla = driver_build_level(input, console, 1, NodeFormat::kVanillaOnly);
  EXPECT_EQ(vanilla.error.reason, "more than 32767 segs (65536)");
}

// Where each part of an XNOD lump begins, from its counts.
struct XnodParts {
  size_t segs = 0;   // the first seg record
  size_t nodes = 0;  // the first node record
  uint32_t seg_count = 0;
  uint32_t node_count = 0;
};
XnodParts xnod_parts(const std::vector<uint8_t>& b) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | uint32_t{b[at + 3]} << 24;
  };
  XnodParts p;
  size_t at = 12 + 8 * size_t{u32(8)};
  at += 4 + 4 * size_t{u32(at)};
  p.seg_count = u32(at);
  p.segs = at + 4;
  at = p.segs + 11 * size_t{p.seg_count};
  p.node_count = u32(at);
  p.nodes = at + 4;
  return p;
}

// A generated level's WAD with the node lumps and BLOCKMAP of a build, and
// `change` applied to its NODES bytes.
std::vector<uint8_t> built_wad(const Level& level, const LevelBuild& build,
                               const std::function<void(std::vector<uint8_t>&)>& change = nullptr) {
  WadFile wad = levelgen_wad({level}, 5);
  const size_t m = wadfile_levels(wad).at(0);
  for (const NamedLump& lump : build.lumps) {
    const size_t at = lump.name == "VERTEXES" ? 4 : lump.name == "SEGS" ? 5 : lump.name == "SSECTORS" ? 6 : 7;
    wad.lumps[m + at].data = lump.bytes;
    if (at == 7 && change != nullptr) change(wad.lumps[m + at].data);
  }
  wad.lumps[m + 10].data = build.blockmap.bytes;
  return wadfile_bytes(wad);
}

// The checker reads XNOD and ZNOD and judges them as it judges the same
// tree in vanilla lumps; a corrupt or cut lump is a fault it names.
TEST(ExtendedChecker, JudgesExtendedNodesAsVanillaOnesAndNamesBrokenOnes) {
  const Level level = levelgen_make(21, 1500);
  BuildConsole console(BuildConsole::Target::kCapture, true);
  const LevelBuild vanilla = driver_build_level(doom_build_input(level), console, 1, NodeFormat::kVanillaOnly);
  ASSERT_TRUE(vanilla.ok);
  const ValidateReport want = validate_wad(built_wad(level, vanilla), builder_rules());
  ASSERT_EQ(want.levels.size(), 1u);
  ASSERT_TRUE(want.levels[0].checked_in_full());
  for (const NodeFormat format : {NodeFormat::kExtended, NodeFormat::kCompressed}) {
    const LevelBuild build = driver_build_level(doom_build_input(level), console, 1, format);
    ASSERT_TRUE(build.ok);
    const ValidateReport got = validate_wad(built_wad(level, build), builder_rules());
    ASSERT_EQ(got.levels.size(), 1u);
    ASSERT_TRUE(got.levels[0].checked()) << got.levels[0].not_checked;
    EXPECT_EQ(got.levels[0].unchecked,
              std::vector<std::string>{"its segs' angles and offsets, which extended nodes leave to the engine"});
    EXPECT_EQ(got.fault_count(), want.fault_count()) << got.text();
    EXPECT_EQ(got.note_count(), want.note_count());
    EXPECT_EQ(got.grid_points(), want.grid_points());
    for (const auto& [kind, faults] : want.faults_by_kind()) {
      EXPECT_EQ(got.faults_by_kind()[kind].count, faults.count) << kind;
      EXPECT_EQ(got.faults_by_kind()[kind].examples, faults.examples) << kind;
    }
  }

  // The vanilla boxes hold the rounded split vertices, not always their
  // exact places: in extended nodes such a box misses its subtree.
  {
    const LevelBuild build = driver_build_level(doom_build_input(level), console, 1, NodeFormat::kExtended);
    ASSERT_TRUE(build.ok);
    const std::vector<uint8_t>& vanilla_nodes = lump_named(vanilla.lumps, "NODES")->bytes;
    std::vector<uint8_t> vanilla_boxes;  // 16 bytes of boxes per node
    for (size_t at = 0; at + 28 <= vanilla_nodes.size(); at += 28) {
      vanilla_boxes.insert(vanilla_boxes.end(), vanilla_nodes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                           vanilla_nodes.begin() + static_cast<std::ptrdiff_t>(at + 24));
    }
    const ValidateReport exact = validate_wad(built_wad(level, build));
    EXPECT_EQ(exact.levels.at(0).faults_of(validate_kind::kNodeBox), 0) << exact.text();
    const ValidateReport got = validate_wad(built_wad(level, build, [&](std::vector<uint8_t>& b) {
      const XnodParts p = xnod_parts(b);
      ASSERT_EQ(16 * size_t{p.node_count}, vanilla_boxes.size());
      for (size_t n = 0; n < p.node_count; ++n) {
        std::memcpy(b.data() + p.nodes + 32 * n + 8, vanilla_boxes.data() + 16 * n, 16);
      }
    }));
    EXPECT_GT(got.levels.at(0).faults_of(validate_kind::kNodeBox), 0) << got.text();
    EXPECT_EQ(got.fault_count(), got.levels.at(0).faults_of(validate_kind::kNodeBox)) << got.text();
  }

  struct Broken {
    NodeFormat format;
    void (*change)(std::vector<uint8_t>&);
    const char* fault_begins;
  };
  const Broken broken[] = {
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b.resize(4); }, "NODES: extended nodes end at byte 4"},
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b.resize(10); }, "NODES: extended nodes end at byte 10"},
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, "NODES: extended nodes end"},
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b.pop_back(); }, "NODES: extended nodes end"},
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b.push_back(0); }, "NODES: extended nodes are followed by 1"},
      {NodeFormat::kExtended, [](std::vector<uint8_t>& b) { b[4] ^= 1; }, "NODES: extended nodes name "},
      {NodeFormat::kCompressed, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); },
       "NODES: ZNOD, but its zlib stream ends before its end mark"},
      {NodeFormat::kCompressed, [](std::vector<uint8_t>& b) { b.resize(4); },
       "NODES: ZNOD, but its zlib stream ends before its end mark"},
      {NodeFormat::kCompressed, [](std::vector<uint8_t>& b) { b[4] ^= 0xFF; }, "NODES: ZNOD, but its zlib stream is corrupt"},
  };
  for (const Broken& c : broken) {
    const LevelBuild build = driver_build_level(doom_build_input(level), console, 1, c.format);
    ASSERT_TRUE(build.ok);
    const ValidateReport got = validate_wad(built_wad(level, build, c.change));
    ASSERT_EQ(got.levels.size(), 1u);
    EXPECT_EQ(got.exit_status(), 1) << c.fault_begins;
    const FaultKind& kind = got.levels[0].faults.count("lump size") ? got.levels[0].faults.at("lump size") : FaultKind{};
    ASSERT_FALSE(kind.examples.empty()) << c.fault_begins << "\n" << got.text();
    EXPECT_TRUE(kind.examples[0].starts_with(c.fault_begins)) << kind.examples[0];
  }
}

}  // namespace

// A level past the vanilla counts (more than 32,767 vertices and segs) is
// judged whole, as a vanilla one is: its grids walked through every node,
// and a fault planted in a record past the vanilla indices is found and
// named by that index.
TEST(ExtendedChecker, JudgesLevelsPastTheVanillaCounts) {
  const Level level = levelgen_make(9, 40000);
  BuildConsole console(BuildConsole::Target::kCapture, true);
  const LevelBuild build = driver_build_level(doom_build_input(level), console, 1, NodeFormat::kAuto);
  ASSERT_TRUE(build.ok) << build.error.reason;
  ASSERT_STREQ(build.format, "XNOD");
  const XnodParts parts = xnod_parts(lump_named(build.lumps, "NODES")->bytes);
  ASSERT_GT(parts.seg_count, 32767u);
  const ValidateReport clean = validate_wad(built_wad(level, build));
  ASSERT_EQ(clean.levels.size(), 1u);
  const LevelReport& judged = clean.levels[0];
  ASSERT_TRUE(judged.checked()) << judged.not_checked;
  EXPECT_EQ(judged.unchecked,
            std::vector<std::string>{"its segs' angles and offsets, which extended nodes leave to the engine"});
  EXPECT_EQ(judged.half_grid.step, 8) << judged.text();
  EXPECT_GT(judged.half_grid.points, 500'000);
  EXPECT_EQ(judged.things_judged, judged.things);
  EXPECT_EQ(judged.faults_of("lump size"), 0) << judged.text();
  // The file holds its split vertices exactly: rounding them is the
  // checker's, and no seg end is a unit beyond a written line by it.
  EXPECT_EQ(judged.faults_of(validate_kind::kBeyondByRounding), 0) << judged.text();
  EXPECT_GT(judged.notes_of(validate_kind::kNoteSplitVertex), 0);
  EXPECT_EQ(judged.faults_of("seg vertex index") + judged.faults_of("linedef sidedef index") +
                judged.faults_of("node child index") + judged.faults_of("subsector not reached exactly once"),
            0)
      << judged.text();

  struct Planted {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
    const char* kind;
    const char* example_begins;
  };
  const Planted planted[] = {
      {"the last seg's end vertex past the vertices",
       [](std::vector<uint8_t>& b) {
         const XnodParts p = xnod_parts(b);
         std::memset(b.data() + p.segs + 11 * size_t{p.seg_count - 1} + 4, 0xEE, 4);
       },
       "seg vertex index", "seg "},
      {"a seg past 32,767 names linedef 65,535 of 40,000",
       [](std::vector<uint8_t>& b) {
         const XnodParts p = xnod_parts(b);
         std::memset(b.data() + p.segs + 11 * size_t{p.seg_count - 2} + 8, 0xFF, 2);
       },
       "seg linedef index", "seg "},
  };
  for (const Planted& c : planted) {
    const ValidateReport got = validate_wad(built_wad(level, build, c.change));
    ASSERT_EQ(got.levels.size(), 1u) << c.what;
    EXPECT_EQ(got.exit_status(), 1) << c.what;
    const auto it = got.levels[0].faults.find(c.kind);
    ASSERT_NE(it, got.levels[0].faults.end()) << c.what << "\n" << got.text();
    EXPECT_EQ(it->second.count, 1) << c.what;
    // The record is named by its own index, past what 16 bits hold.
    const std::string& example = it->second.examples.at(0);
    ASSERT_TRUE(example.starts_with(c.example_begins)) << example;
    EXPECT_GT(std::stoll(example.substr(std::strlen(c.example_begins))), 32767) << example;
  }
}
