// The arithmetic floor: the plain models on the core library, with no Python crossing.
// Usage: build/py/kestrine_bench [--benchmark_filter=...]   (run from the repository root, or
// set KESTRINE_DATA to the folder holding the sample chip)
// Another chip: KESTRINE_BENCH_QUBITS and KESTRINE_BENCH_XTALK name its two files, and
// KESTRINE_BENCH_ASSIGNMENT a file whose first line holds the used qubits' frequencies and whose
// second line the couplers' (as bench/bench_compare.py writes them).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module.h"
#include "profiler.h"
#include "single_qubit_model.h"
#include "two_qubit_model.h"

namespace {

std::string data_dir() {
    const char* dir = std::getenv("KESTRINE_DATA");
    return dir != nullptr ? dir : "data";
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

/// The numbers of one line of `in`.
std::vector<double> read_line(std::istream& in) {
    std::string line;
    std::getline(in, line);
    std::istringstream numbers(line);
    std::vector<double> out;
    for (double v; numbers >> v;) {
        out.push_back(v);
    }
    return out;
}

/// Loads the chip into the process-wide chip once, with the assignment of
/// KESTRINE_BENCH_ASSIGNMENT, or else each qubit at a random allowed frequency and each coupler
/// 30 MHz below its lower qubit.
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
        chip.load_file(env_or("KESTRINE_BENCH_QUBITS", data_dir() + "/sample_qubit_data.json"),
                       env_or("KESTRINE_BENCH_XTALK", data_dir() + "/sample_xtalk_sim.json"));
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(devnull);
        close(saved);
        if (const char* path = std::getenv("KESTRINE_BENCH_ASSIGNMENT")) {
            std::ifstream in(path);
            qubit_freqs = read_line(in);
            coupler_freqs = read_line(in);
            if (!in) {
                throw std::runtime_error(std::string("cannot read the assignment in ") + path);
            }
            chip.assign_qubit_frequencies(qubit_freqs);
            chip.assign_coupler_frequencies(coupler_freqs);
            return;
        }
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
