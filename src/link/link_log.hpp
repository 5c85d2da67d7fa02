// Log lines of the link code. The plain C++ code has no logger of its own:
// the Python layer installs a sink that writes to the root logger.
#pragma once

#include <string>

namespace korvane::link {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

using LogSink = void (*)(LogLevel level, const std::string& message);

// Installs the sink (once, at module load). Without one, lines are dropped.
void set_log_sink(LogSink sink);

// Never throws.
void log(LogLevel level, const std::string& message);
inline void log_debug(const std::string& m) { log(LogLevel::Debug, m); }
inline void log_warning(const std::string& m) { log(LogLevel::Warning, m); }
inline void log_error(const std::string& m) { log(LogLevel::Error, m); }

}  // namespace korvane::link
