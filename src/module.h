#pragma once

#include "chip_graph.h"

/// Owner of the process-wide chip, a 12 x 6 ChipError created on first use.
struct Kestrine {
    ChipError chip{12, 6};

    /// The process-wide object; its construction is a thread-safe one-time initialisation and a
    /// construction that throws is retried by the next call.
    static Kestrine& get_instance() {
        static Kestrine instance;
        return instance;
    }
    static ChipError& get_chip() { return get_instance().chip; }
};
