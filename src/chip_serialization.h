#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chip_graph.h"

// A chip's complete state as bytes, for pickling and copying between processes: every record
// field, flag and counter, the simulation lists, and each qubit's and coupler's model, so that
// every evaluation of the restored chip equals the original's to the last bit.
//
// Layout, all integers and doubles little-endian:
//   "KestrineChip" (12 bytes), format version (u32), payload length (u64), CRC-32 of the
//   payload (u32, the zlib polynomial), payload.
// The payload lists the distinct crosstalk tables once (their axes and grid), then the
// records; a qubit names its table by position in that list, so that tables shared by several
// qubits are shared again. A qubit's crosstalk coefficients are the (qubit, value) pairs its
// data names and the length of its dense row, and its crosstalk cells those of the pairs that
// can add anything, each with its qubit (version 1 wrote both as dense rows). A list is its length (u64) followed by its elements; a bool is one
// byte, 0 or 1; an optional is a bool followed by its value when present.

/// Version of the layout written. Version 1, which kept each qubit's crosstalk coefficients
/// and cells as dense rows over the chip's qubits, is still read; any other is refused.
constexpr uint32_t CHIP_STATE_VERSION = 2;

/// The state of `chip`.
std::string serialize_chip(const ChipError& chip);

/// The chip a state describes, independent of any other. Throws the framed
/// std::invalid_argument "The chip state ..." for bytes that are not a complete, intact state of
/// a version read: wrong magic or version, truncated or extended, a checksum that does not
/// match, or a payload that no chip has (a length beyond the bytes left, an index outside its
/// list, a table that does not fit its axes). Nothing is allocated beyond what the bytes read
/// so far can describe.
ChipError deserialize_chip(std::string_view state);

/// CRC-32 of `bytes` as zlib computes it.
uint32_t crc32_of(std::string_view bytes);
