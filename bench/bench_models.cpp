// The arithmetic floor: the plain models on the core library, with no Python crossing.
// Usage: build/py/kestrine_bench [--benchmark_filter=...]   (run from the repository root, or
// set KESTRINE_DATA to the folder holding the sample chip)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "module.h"
#include "profiler.h"
#include "single_qubit_model.h"
#include "two_qubit_model.h"

namespace {

std::string data_dir() {
    const char* dir = std::getenv("KESTRINE_DATA");
    return dir != nullptr ? dir : "data";
}

/// Loads the sample chip into the process-wide chip once, with each qubit at a random allowed
/// frequency and each coupler 30 MHz below its lower qubit, as the Python benchmark does.
struct SampleChip {
    std::vector<double> qubit_freqs;
    std::vector<double> coupler_freqs;

    SampleChip() {
        ChipError& chip = Kestrine::get_chip();
        // The loader's progress lines would interleave with the report: send them to /dev/null.
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        chip.load_file(data_dir() + "/sample_qubit_data.json", data_dir() + "/sample_xtalk_sim.json");
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(devnull);
        close(saved);
        std::mt19937 rng(7);
        for (const ChipQubit& q : chip.qubits) {
            if (q.used) {
                std::uniform_int_distribution<size_t> pick(0, q.allow_freq.size() - 1);
                qubit_freqs.push_back(q.allow_freq[pick(rng)]);
            }
        }
        chip.assign_qubit_frequencies(qubit_freqs);
        for (size_t k = 0; k < chip.couplers.size(); ++k) {
            const auto [a, b] = chip.from_coupler_idx_to_qubits(static_cast<int32_t>(k));
            coupler_freqs.push_back(std::min(chip.qubits[a].frequency, chip.qubits[b].frequency) - 30.0);
        }
        chip.assign_coupler_frequencies(coupler_freqs);
    }
};

SampleChip& sample() {
    static SampleChip chip;
    return chip;
}

void set_profiler(const benchmark::State& state) { profiler_enabled = state.range(0) != 0; }

void BM_loss_single_qubit(benchmark::State& state) {
    auto& s = sample();
    set_profiler(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model_v1::loss_single_qubit(s.qubit_freqs));
    }
    profiler_enabled = true;
}
BENCHMARK(BM_loss_single_qubit)->Arg(0)->Arg(1)->ArgName("profiler");

void BM_single_err_model(benchmark::State& state) {
    auto& s = sample();
    Kestrine::get_chip().assign_qubit_frequencies(s.qubit_freqs);
    set_profiler(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model_v1::single_err_model(Kestrine::get_chip(), {}, false).first);
    }
    profiler_enabled = true;
}
BENCHMARK(BM_single_err_model)->Arg(0)->Arg(1)->ArgName("profiler");

void BM_loss_two_qubit(benchmark::State& state) {
    auto& s = sample();
    Kestrine::get_chip().assign_qubit_frequencies(s.qubit_freqs);
    set_profiler(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model_v1::loss_two_qubit(s.coupler_freqs));
    }
    profiler_enabled = true;
}
BENCHMARK(BM_loss_two_qubit)->Arg(0)->Arg(1)->ArgName("profiler");

void BM_profiler_clock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(profiler_clock());
    }
}
BENCHMARK(BM_profiler_clock);

}  // namespace

BENCHMARK_MAIN();
