/*
 * Checks the byte string that serialize_chip makes of a ChipError and that deserialize_chip turns
 * back into a chip. The hand-set fixture goes through a full round trip and through every
 * shortened form of its state, while the last test uses a chip straight from its constructor.
 * Serializing the copy again and comparing the strings covers whatever the format writes without
 * naming each field. Pointer sharing and interpolated values are checked separately, because equal
 * strings alone don't show them.
 */
#include "chip_serialization.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "thrown_message.h"

namespace {

/// A 1 x 2 chip with its two qubits sharing one crosstalk table, a resolved cell, a spectrum
/// with a dressing mode and coupler curves, set field by field.
ChipError small_chip() {
    ChipError chip(1, 2);
    chip.alpha_list = {-200.0};
    chip.mu_list = {0.0, 0.01, 0.05};
    chip.detune_list = {-500.0, 0.0, 300.0};
    // One slice for the single alpha. Its three rows follow mu_list and its three columns
    // detune_list, as the interpolator below refuses a grid whose dimensions differ from its axes.
    chip.error_arr = {{{0.0, 0.0, 0.0}, {1e-4, 2e-3, 1e-4}, {5e-4, 1e-2, 5e-4}}};
    const auto table = std::make_shared<const BilinearInterpolator>(chip.mu_list, chip.detune_list,
                                                                    chip.error_arr[0]);
    chip.xtalk_tables = {table};
    for (int32_t i = 0; i < 2; ++i) {
        ChipQubit& q = chip.qubits[static_cast<size_t>(i)];
        q.used = q.assembled = q.allow_freq_ascending = q.isolated_error_ascending = true;
        q.y = i;
        q.number = i + 1;
        q.frequency = 4500.0 + i;
        q.allow_freq = {4500.0, 4510.0};
        q.allow_freq_int = {4500, 4510};
        q.ac_spectrum.freq_max = 5000.0;
        q.ac_spectrum.mode_freq = 3000.0 + i;
        q.ac_spectrum.mode_coupling = 40.0;
        // Both qubits list index 1 in a row of two, so for qubit 1 the coefficient is its own.
        q.xy_crosstalk_coef = {{1}, {0.02}, 2};
        q.model.xtalk.table = table;
        q.model.xtalk.resolve_mu_cells(q.xy_crosstalk_coef, i, chip.qubits.size());
    }
    ChipCoupler& c = chip.couplers[0];
    c.used = true;
    c.qubit2 = 1;
    c.frequency = 4470.0;
    c.model.t1_qubit1.curve = LinearInterpolator({3000.0, 6000.0}, {30.0, 60.0});
    c.model.t2_qubit2.spline = CubicSpline({1.0, 2.0, 3.0}, {4.0, 5.0, 7.0});
    chip.n_available_qubits = 2;
    chip.generation = 7;
    return chip;
}

}  // namespace

// 0xCBF43926 is the standard CRC-32 check value for these nine digits. Empty input gives 0 because
// the initial and final inversions cancel.
TEST(chip_serialization, crc32_is_zlibs) {
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32_of(""), 0u);
}

TEST(chip_serialization, round_trip_restores_fields_and_shared_tables) {
    const ChipError chip = small_chip();
    const std::string state = serialize_chip(chip);
    const ChipError copy = deserialize_chip(state);
    EXPECT_EQ(serialize_chip(copy), state);
    EXPECT_EQ(copy.generation, 7u);
    EXPECT_EQ(copy.qubits[1].ac_spectrum.mode_freq, 3001.0);
    ASSERT_NE(copy.qubits[0].model.xtalk.table, nullptr);
    // One table, shared by both qubits and the slice list, and not the original's.
    EXPECT_EQ(copy.qubits[0].model.xtalk.table, copy.qubits[1].model.xtalk.table);
    EXPECT_EQ(copy.qubits[0].model.xtalk.table, copy.xtalk_tables[0]);
    EXPECT_NE(copy.xtalk_tables[0], chip.xtalk_tables[0]);
    // Qubit 0 has a cell towards qubit 1; qubit 1's coefficient is its own, never evaluated.
    EXPECT_EQ(copy.qubits[0].model.xtalk.active, std::vector<int32_t>{1});
    EXPECT_TRUE(copy.qubits[1].model.xtalk.active.empty() && copy.qubits[1].model.xtalk.resolved);
    // The own coefficient is kept by the round trip although it gives no active entry; index 0 is
    // filled with 0.
    EXPECT_EQ(copy.qubits[1].xy_crosstalk_row(), (std::vector<double>{0.0, 0.02}));
    // The rebuilt table interpolates as the original does, bit for bit.
    for (const double detuning : {-499.0, -1.0, 0.0, 0.5, 299.0}) {
        EXPECT_EQ(copy.qubits[0].model.xtalk.xtalk_value(1.0, detuning,
                                                          copy.qubits[0].model.xtalk.mu_cells[0]),
                  chip.qubits[0].model.xtalk.xtalk_value(1.0, detuning,
                                                         chip.qubits[0].model.xtalk.mu_cells[0]));
    }
}

// Cuts at n = 0 up to one byte short of the whole; the full length is left out because it is
// valid.
TEST(chip_serialization, every_truncation_is_refused) {
    const std::string state = serialize_chip(small_chip());
    for (size_t n = 0; n < state.size(); ++n) {
        const std::string message = thrown_message<std::invalid_argument>(
            [&] { deserialize_chip(std::string_view(state).substr(0, n)); });
        ASSERT_NE(message.find("The chip state"), std::string::npos) << n << ": " << message;
    }
}

// Nothing is set after construction, so the format must also carry members still at their initial
// values.
TEST(chip_serialization, a_fresh_chip_round_trips) {
    const ChipError chip(3, 1);
    const std::string state = serialize_chip(chip);
    EXPECT_EQ(serialize_chip(deserialize_chip(state)), state);
}
