#include "stop_token.h"

void request_stop(const StopToken& token) { token.flag->store(true, std::memory_order_relaxed); }

void clear_stop(const StopToken& token) { token.flag->store(false, std::memory_order_relaxed); }

bool stop_requested(const StopToken& token) {
    return token.flag->load(std::memory_order_relaxed);
}

const std::atomic<bool>* stop_flag(const StopToken* token) {
    return token == nullptr ? nullptr : token->flag.get();
}

std::string stop_token_repr(const StopToken& token) {
    return stop_requested(token) ? "<KestrineCore.StopToken set>"
                                 : "<KestrineCore.StopToken clear>";
}
