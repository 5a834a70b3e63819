/*
 * Derives the worker count from the shared executor's cores: 8 give 7.
 */
#include "support/value_supply.hpp"

namespace sanitize {

std::size_t default_worker_count() noexcept {
    const std::size_t cores = Executor::shared().cores();
    return cores > 1 ? cores - 1 : 1;
}

}  // namespace sanitize
