// Log records go through Python's root logger, from any thread: the sink of
// the one log (common/log.hpp), installed when the module is loaded.
#pragma once

#include <string>

#include "common/log.hpp"

namespace korvane::py {

// logging.getLogger().log(level, msg). Safe from any thread; dropped once the
// interpreter is exiting. Never throws: a failing handler is reported the way
// Python's logging reports its own errors.
void log_to_python(LogLevel level, const std::string& msg);

using korvane::log_debug;
using korvane::log_error;
using korvane::log_info;
using korvane::log_warning;

}  // namespace korvane::py
