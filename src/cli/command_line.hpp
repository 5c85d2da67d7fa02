// The `korvane` command line: the parser (CLI11) and the help output. Plain
// C++: what a command line asks for comes back as an Invocation, and running
// it is the Python module's business.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace korvane::cli {

// The program's name and its one-line help.
inline constexpr const char* kProgram = "korvane";
inline constexpr const char* kAppHelp = "Korvane CLI - Robot teleoperation and data collection";

// One command, as typed and as the Python operation that runs it.
struct Command {
  const char* name;       // "list-ports"
  const char* operation;  // "list_ports"
  const char* help;       // full help text; its first line is the summary
};

// The seven commands, in registration (and help) order.
const std::vector<Command>& commands();

// What one command line asks for.
struct Invocation {
  enum class Kind {
    Run,         // run `operation` after the global callback
    Help,        // print `text` on standard output, exit 0
    UsageError,  // print `text` on standard error, exit 2
  };
  Kind kind = Kind::Help;
  std::string text;
  bool debug = false;
  std::string operation;
  std::string robot_id;  // configure
  bool cameras = false;  // reset
  bool ports = false;    // reset
};

// Exit code of a usage error.
inline constexpr int kUsageExitCode = 2;

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses the arguments that follow the program name. Without a command the
  // result is the top-level help.
  Invocation parse(const std::vector<std::string>& args);

  // The top-level help text.
  std::string help() const;

 private:
  std::unique_ptr<CLI::App> app_;
  bool debug_ = false;
  std::string robot_id_;
  bool cameras_ = false;
  bool ports_ = false;
};

}  // namespace korvane::cli
