#include "support/value_supply.hpp"

namespace sanitize {

std::size_t default_worker_count() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

}  // namespace sanitize
