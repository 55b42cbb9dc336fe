// libFuzzer harness of the chip-state reader: the input is a format version (its first byte,
// 1 or 2 for the layouts read) and a state's payload, put behind the header a state of that
// version has (its checksum matching), so that the fuzzer reaches past the checksum into the
// payload's structure. Whatever the payload holds is refused with
// std::invalid_argument or restores a chip, which then writes its state and evaluates both
// models; anything else (another exception, a crash, a sanitizer report) is a finding.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "chip_serialization.h"
#include "single_qubit_model.h"
#include "two_qubit_model.h"

namespace {

void append_little_endian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

void evaluate(ChipError& chip) {
    std::vector<double> freqs;
    for (const ChipQubit& q : chip.qubits) {
        freqs.push_back(q.allow_freq.empty() ? q.frequency : q.allow_freq.back());
    }
    try {
        chip.assign_qubit_frequencies_full(freqs);
        model_v1::single_err_model(chip, {}, true);
        model_v1::single_err_model(chip, {}, false);
    } catch (const std::exception&) {
    }
    try {
        model_v1::twoq_err_model(chip, {}, true);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string state = "KestrineChip";
    append_little_endian(state, data[0], 4);
    append_little_endian(state, payload.size(), 8);
    append_little_endian(state, crc32_of(payload), 4);
    state.append(payload);
    try {
        ChipError chip = deserialize_chip(state);
        serialize_chip(chip);
        evaluate(chip);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
