// libFuzzer harness of the loaders: the input becomes a qubit-data file, a crosstalk-simulation
// file, or both, and is loaded into a small chip; whatever loads is then evaluated by the models.
// Every failure must be an exception of the standard kinds, never a crash or a sanitizer report.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "chip_graph.h"
#include "single_qubit_model.h"
#include "two_qubit_model.h"

namespace {

// A valid pair of files for a 2 x 2 chip, the partner of a fuzzed file.
constexpr std::string_view QUBIT_DATA = R"({
"q1": {"allow_freq": [4600, 4550, 4500], "isolated_error": [0.001, 0.002, 0.003],
       "ac_spectrum": [5000, 220, 1.0, 0, 0.5], "t1_spectrum": {"freq": [3000, 5600], "t1": [50, 60]},
       "xy_crosstalk_coef": {"q2": 0.02, "q3": 0.01}, "anharm": -200},
"q2": {"allow_freq": [4900, 4850], "isolated_error": [0.001, 0.002],
       "ac_spectrum": [5100, 220, 1.0, 0, 0.5, 3000, 40, 0, 0, 0, 5101], "t1_spectrum": {"freq": [3000, 5600], "t1": [50, 60]},
       "xy_crosstalk_coef": {"q1": 0.02, "q4": 0.01}, "anharm": -210.5},
"q3": {"allow_freq": [4880, 4800], "isolated_error": [0.001, 0.002],
       "ac_spectrum": [5050, 220, 1.0, 0, 0.5], "t1_spectrum": {"freq": [3000, 5600], "t1": [50, 60]},
       "xy_crosstalk_coef": {"q1": 0.03}, "anharm": -200},
"q4": {"allow_freq": [4600, 4500], "isolated_error": [0.001, 0.002],
       "ac_spectrum": [5000, 220, 1.0, 0, 0.5], "t1_spectrum": {"freq": [3000, 5600], "t1": [50, 60]},
       "xy_crosstalk_coef": {}, "anharm": -200}})";
constexpr std::string_view XTALK_SIM = R"({"alpha_list": [-211, -200],
"mu_list": [0, 0.01, 0.05], "detune_list": [-500, 0, 300],
"error_arr": [[[1e-4, 2e-3, 1e-4], [2e-4, 4e-3, 2e-4], [3e-4, 6e-3, 3e-4]],
              [[1e-4, 2e-3, 1e-4], [2e-4, 4e-3, 2e-4], [3e-4, 6e-3, 3e-4]]]})";

std::string temp_path(const char* role) {
    return "/tmp/kestrine_fuzz_" + std::to_string(getpid()) + "_" + role + ".json";
}

void write_file(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

void evaluate(ChipError& chip) {
    std::vector<double> freqs;
    for (const ChipQubit& q : chip.qubits) {
        if (q.used) {
            freqs.push_back(q.allow_freq.empty() ? 4500.0 : q.allow_freq.back());
        }
    }
    try {
        chip.assign_qubit_frequencies(freqs);
        model_v1::single_err_model(chip, {}, true);
        model_v1::single_err_model(chip, {}, false);
    } catch (const std::exception&) {
    }
    try {
        std::vector<double> coupler_freqs;
        for (size_t k = 0; k < chip.couplers.size(); ++k) {
            const auto [a, b] = chip.from_coupler_idx_to_qubits(static_cast<int32_t>(k));
            coupler_freqs.push_back(
                std::min(chip.qubits[a].frequency, chip.qubits[b].frequency) - 30.0);
        }
        chip.assign_coupler_frequencies(coupler_freqs);
        model_v1::twoq_err_model(chip, {}, true);
    } catch (const std::exception&) {
    }
    try {
        std::vector<double> positions(freqs.size(), 0.5);
        chip.assign_qubit_frequencies_with_ranges(positions);
        chip.list_qubit_freq_ranges();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loader's progress lines would flood the fuzzer's output.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // First byte: which file the input stands for, and the chip's shape.
    const uint8_t mode = data[0] % 3;
    const int32_t rows = 1 + (data[0] / 3) % 4;
    const int32_t cols = 1 + (data[0] / 12) % 6;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view qubit_data = QUBIT_DATA, xtalk_sim = XTALK_SIM;
    if (mode == 0) {
        qubit_data = input;
    } else if (mode == 1) {
        xtalk_sim = input;
    } else {
        const size_t split = input.find('\0');
        qubit_data = input.substr(0, split);
        xtalk_sim = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    }
    const std::string qubit_path = temp_path("qubits"), xtalk_path = temp_path("xtalk");
    write_file(qubit_path, qubit_data);
    write_file(xtalk_path, xtalk_sim);
    ChipError chip(rows, cols);
    try {
        chip.load_file(qubit_path, xtalk_path);
    } catch (const std::exception&) {
    }
    evaluate(chip);
    // A second load into the same chip: reloading must be as safe as the first load.
    try {
        chip.load_file(qubit_path, xtalk_path);
    } catch (const std::exception&) {
    }
    evaluate(chip);
    return 0;
}
