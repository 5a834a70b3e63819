#pragma once
// The tool's named loggers.
#include "support/log.hpp"

namespace sanitize::log {

// The driver's logger.
inline constexpr Logger SANITIZER{"Sanitizer"};
// The logger of table objects and the registry.
inline constexpr Logger TABLE{"Table"};
// The logger of the leak audit and of the checks made on each copy for it.
inline constexpr Logger AUDIT{"Audit"};

}  // namespace sanitize::log
