// Installs the process-wide logging facility from the configuration's logging section.
#pragma once

#include "common/error.hpp"
#include "config/config.hpp"

namespace fw::cli {

Status init_logging_from(const config::LoggingConfig& logging);

}  // namespace fw::cli
