#pragma once

#include <atomic>
#include <memory>
#include <string>

/// A request to stop, shared by the search kernels it is given in any number of threads: a
/// copy shares the flag. Setting it never blocks; a kernel reads it before every step.
struct StopToken {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

void request_stop(const StopToken& token);
void clear_stop(const StopToken& token);
bool stop_requested(const StopToken& token);
/// What a kernel's call holds while it runs: the token's flag, or null for no token.
std::shared_ptr<const std::atomic<bool>> stop_flag(const StopToken* token);
/// "<KestrineCore.StopToken set>" or "<KestrineCore.StopToken clear>".
std::string stop_token_repr(const StopToken& token);
