// The Doom format's codec: the records of a level's lumps (wad/records.h),
// their byte order, and the level model (model/level.h) they decode into.
// Everything that knows how a Doom-format lump is laid out lives here: the
// WAD directory only finds the lumps, and the patch file's text goes
// through the records and mappings below. Byte order is converted here and
// nowhere else in a lump's life: file bytes are little-endian, records in
// memory are in host order.
//
// The Hexen format is a codec of its own beside this one (formats/hexen.h),
// with its own THINGS and LINEDEFS records, decode and encode and build
// input, on the same model; the ten lump names and the level shape are the
// WAD directory's (wad/levels.h), shared by both.
//
// A build with TOLVABSP_FORCE_SWAP defined (a test build, never the
// program) converts as a big-endian host does, so that a little-endian
// machine runs those conversions.
//
// The first sketch turned every lump in the workspace (wad_bswap) on the
// way in and again on the way out; lumps now stay in file order wherever
// they are held, and only this codec turns records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/build_input.h"
#include "model/level.h"
#include "wad/records.h"

// Bytes per record of the Doom format's level lump named `name` (THINGS 10,
// LINEDEFS 14, SIDEDEFS 30, VERTEXES 4, SEGS 12, SSECTORS 4, NODES 28,
// SECTORS 26, REJECT 1, BLOCKMAP 2), or 0 for a name that is none of them.
int32_t doom_record_size(std::string_view name);

// The whole records in a lump's file bytes, in host order; a partial record
// at the end is not one.
// REQUIRES: Record is Thing, LineDef, SideDef, Vertex, Seg, SSector, Node,
// Sector or uint16_t (a BLOCKMAP word).
template <class Record>
std::vector<Record> doom_records(std::span<const uint8_t> bytes);

// The file bytes of host-order records. REQUIRES: as doom_records.
template <class Record>
std::vector<uint8_t> doom_bytes(std::span<const Record> records);

template <class Record>
std::vector<uint8_t> doom_bytes(const std::vector<Record>& records) {
  return doom_bytes(std::span<const Record>(records));
}

// Turns every numeric 16-bit field of the whole records in `bytes`, laid
// out as the lump named `name` (names and REJECT bytes untouched, a partial
// record at the end left alone), on every host: the conversion doom_records
// and doom_bytes make where the host needs it.
void doom_swap_fields(std::vector<uint8_t>& bytes, std::string_view name);

// One record of the model from its Doom-format record, and back; the two
// are inverse for every bit pattern of a record.
MapThing doom_model(const Thing& record);
MapLine doom_model(const LineDef& record);
MapSide doom_model(const SideDef& record);
MapVertex doom_model(const Vertex& record);
MapSector doom_model(const Sector& record);
Thing doom_record(const MapThing& thing);
LineDef doom_record(const MapLine& line);
SideDef doom_record(const MapSide& side);
Vertex doom_record(const MapVertex& vertex);
Sector doom_record(const MapSector& sector);

// The level's lines and vertices as host-order LINEDEFS and VERTEXES
// records.
std::vector<LineDef> doom_linedefs(const Level& level);
std::vector<Vertex> doom_vertexes(const Level& level);

// Takes one lump of a Doom-format level into `level`: THINGS, LINEDEFS,
// SIDEDEFS, VERTEXES and SECTORS become its records (replacing those it
// had; whole records only), any other lump is carried by name, replacing a
// lump of that name.
void doom_decode_lump(Level& level, const std::string& name, std::span<const uint8_t> bytes);

// A Doom-format level named `name` made of `lumps`, as doom_decode_lump
// takes each.
Level doom_decode(std::string name, const std::vector<NamedLump>& lumps);

// The lumps of a Doom-format level in the order of a level: THINGS,
// LINEDEFS, SIDEDEFS and VERTEXES from its records, SEGS, SSECTORS and
// NODES where it carries them, SECTORS from its records, REJECT and
// BLOCKMAP where it carries them, then every other lump it carries.
std::vector<NamedLump> doom_encode(const Level& level);

// What the builders read of a Doom-format level: its vertices, and each
// line's two vertex numbers and whether it has a left side.
BuildInput doom_build_input(const Level& level);
// The same from LINEDEFS and VERTEXES records in host order.
BuildInput doom_build_input(std::span<const LineDef> lines, std::span<const Vertex> vertices);

// A lump of host-order records in file order, named: how the node
// builder's records and the BLOCKMAP words become lumps to install.
template <class Record>
NamedLump doom_lump(std::string name, const std::vector<Record>& records) {
  return NamedLump{std::move(name), doom_bytes(records)};
}
