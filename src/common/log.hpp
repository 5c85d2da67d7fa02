// The one log of the code base. The plain C++ code writes here; the Python
// layer installs the sink that hands each line to Python's root logger.
#pragma once

#include <string>

namespace korvane {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

using LogSink = void (*)(LogLevel level, const std::string& message);

// Installs the sink (once, at module load). Without one, lines are dropped.
void set_log_sink(LogSink sink);

// Safe from any thread. Never throws.
void log(LogLevel level, const std::string& message);
inline void log_debug(const std::string& m) { log(LogLevel::Debug, m); }
inline void log_info(const std::string& m) { log(LogLevel::Info, m); }
inline void log_warning(const std::string& m) { log(LogLevel::Warning, m); }
inline void log_error(const std::string& m) { log(LogLevel::Error, m); }

// The text of the exception being handled: what() of a std::exception,
// "unknown error" otherwise. Call inside a catch block.
std::string current_error_text();

}  // namespace korvane
