// Log records go through Python's root logger, from any thread.
#pragma once

#include <string>

namespace korvane::py {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// logging.getLogger().log(level, msg). Safe from any thread; dropped once the
// interpreter is exiting. Never throws: a failing handler is reported the way
// Python's logging reports its own errors.
void log(Level level, const std::string& msg);
inline void log_debug(const std::string& msg) { log(Level::Debug, msg); }
inline void log_info(const std::string& msg) { log(Level::Info, msg); }
inline void log_warning(const std::string& msg) { log(Level::Warning, msg); }
inline void log_error(const std::string& msg) { log(Level::Error, msg); }


// Escapes control characters (and backslash) in text that came from outside,
// so that it cannot forge log lines: "\n" becomes "\\n", other controls "\\xNN".
std::string escape_control(const std::string& text);

}  // namespace korvane::py
