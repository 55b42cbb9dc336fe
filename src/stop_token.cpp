#include "stop_token.h"

// Relaxed order suffices: a kernel only needs to see the request soon, and nothing it reads
// is published through the flag.
void request_stop(const StopToken& token) { token.flag->store(true, std::memory_order_relaxed); }

void clear_stop(const StopToken& token) { token.flag->store(false, std::memory_order_relaxed); }

bool stop_requested(const StopToken& token) {
    return token.flag->load(std::memory_order_relaxed);
}

std::shared_ptr<const std::atomic<bool>> stop_flag(const StopToken* token) {
    if (token == nullptr) {
        return nullptr;
    }
    return token->flag;
}

std::string stop_token_repr(const StopToken& token) {
    return stop_requested(token) ? "<KestrineCore.StopToken set>"
                                 : "<KestrineCore.StopToken clear>";
}
