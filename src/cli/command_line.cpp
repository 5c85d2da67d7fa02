/*
 * Builds the korvane command line on CLI11 and turns one argument list into an Invocation. The
 * constructor registers the hidden --debug flag, one subcommand for each entry of commands(), and
 * the few per-command arguments, all bound to member fields. parse() resets those fields, runs
 * CLI11, and copies the fields into the result. HelpFormatter lays out the help at every level.
 * parse() also takes the first line of that help as the usage line of an error message.
 */
#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

namespace korvane::cli {

namespace {

constexpr const char* kHelpFlag = "--help";
constexpr const char* kHelpFlagHelp = "Show this message and exit.";

const char* const kCaptureHelp =
    "Capture robot teleoperation data.\n"
    "\n"
    "Example:\n"
    "    python3 -m korvane.cli capture";
const char* const kConfigureHelp =
    "Configure and save port for a robot ID.\n"
    "\n"
    "Interactively discovers available ports, scans for motors, and saves\n"
    "the configuration so you don't need to specify --robot.port every time.";
const char* const kResetHelp =
    "Reset saved configuration (setup.json).\n"
    "\n"
    "With no flags, resets everything. Use --cameras or --ports to reset\n"
    "only specific parts.\n"
    "\n"
    "Examples:\n"
    "    korvane reset            # reset everything\n"
    "    korvane reset --cameras  # re-detect cameras on next capture\n"
    "    korvane reset --ports    # re-detect robot ports on next capture";
const char* const kServeHelp =
    "Start always-on serve mode using hosted Korvane backend.\n"
    "\n"
    "Uses ORVEX_HTTP_SERVER for WebRTC signaling/session APIs and\n"
    "ORVEX_GRPC_SERVER for Arrow Flight logging.\n"
    "\n"
    "Example:\n"
    "    korvane serve";

// getline splits on '\n' and drops the separators, so a trailing newline adds no empty line and
// empty text gives no lines; "a\n\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// find gives npos when there is no newline, and substr(0, npos) then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

using Row = std::pair<std::string, std::string>;

// Names are padded to the widest name plus two spaces; with "--cameras" (9) and "--ports" (7),
// "--ports" gets 4 spaces so both help texts start in one column. An empty list prints nothing,
// not even the heading, and a row without help gets no padding.
void write_rows(std::ostream& out, const char* heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  out << "\n" << heading << ":\n";
  for (const auto& [name, help] : rows) {
    out << "  " << name;
    if (!help.empty()) out << std::string(width - name.size() + 2, ' ') << help;
    out << "\n";
  }
}

// Help in the layout users know from other Python command lines: usage,
// the description indented, then arguments, options and commands. Options
// without a group (the hidden --debug) are not shown.
class HelpFormatter : public CLI::FormatterBase {
 public:
  // Options with an empty group are left out, which hides --debug. The help flag is also filtered
  // out here and appended last, so it always ends the Options list.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    // Only the top-level app has no parent; it alone shows the COMMAND placeholder and the
    // Commands list.
    const bool top = app->get_parent() == nullptr;
    auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    const CLI::Option* help_flag = app->get_help_ptr();
    auto options = app->get_options(
        [help_flag](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty() && o != help_flag; });

    std::ostringstream out;
    out << "Usage: " << name << " [OPTIONS]";
    for (const auto* p : positionals) out << " " << p->get_name();
    if (top) out << " COMMAND [ARGS]...";
    out << "\n\n";
    // Each description line is indented two spaces, but blank lines stay empty so no line ends in
    // trailing spaces.
    for (const auto& line : lines_of(app->get_description())) out << (line.empty() ? "" : "  " + line) << "\n";

    std::vector<Row> rows;
    for (const auto* p : positionals) {
      rows.emplace_back(p->get_name(), p->get_description() + (p->get_required() ? "  [required]" : ""));
    }
    write_rows(out, "Arguments", rows);
    rows.clear();
    for (const auto* o : options) rows.emplace_back(o->get_name(false, true), o->get_description());
    if (help_flag) rows.emplace_back(help_flag->get_name(false, true), help_flag->get_description());
    write_rows(out, "Options", rows);
    if (top) {
      rows.clear();
      for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        // A command's row shows only the first line of its help, so the multi-line texts above
        // list as one-line summaries.
        rows.emplace_back(sub->get_name(), first_line(sub->get_description()));
      }
      write_rows(out, "Commands", rows);
    }
    return out.str();
  }
};

}  // namespace

// Built once on first call; its order is the registration order and so the order of the Commands
// list. The operation is the name Invocation carries back.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"capture", "capture", kCaptureHelp},
      {"list-ports", "list_ports", "List available serial ports and scan for connected motors."},
      {"list-cameras", "list_cameras", "List available cameras."},
      {"configure", "configure", kConfigureHelp},
      {"show-config", "show_config", "Show saved port configurations."},
      {"reset", "reset", kResetHelp},
      {"serve", "serve", kServeHelp},
  };
  return table;
}

CommandLine::CommandLine() : app_(std::make_unique<CLI::App>(kAppHelp, kProgram)) {
  CLI::App& app = *app_;
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag(kHelpFlag, kHelpFlagHelp);
  // At most one command per line, and none is allowed, so a bare "korvane" reaches parse() without
  // error and yields the top-level help.
  app.require_subcommand(0, 1);
  // Global and hidden: an empty group keeps it out of every help output.
  app.add_flag("--debug", debug_, "Enable debug logging")->group("")->disable_flag_override();

  for (const Command& c : commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    // Only configure and reset get arguments of their own; every other command takes just --help.
    if (std::string(c.operation) == "configure") {
      sub->add_option("ROBOT_ID", robot_id_, "Robot ID (e.g., 'my_follower')")->required();
    } else if (std::string(c.operation) == "reset") {
      // disable_flag_override refuses a value given to the flag with "=", such as "--ports=false".
      sub->add_flag("--cameras", cameras_, "Reset camera configuration")->disable_flag_override();
      sub->add_flag("--ports", ports_, "Reset port/robot configuration")->disable_flag_override();
    }
  }
}

CommandLine::~CommandLine() = default;

std::string CommandLine::help() const { return app_->help(); }

Invocation CommandLine::parse(const std::vector<std::string>& args) {
  // clear() drops CLI11's state from the last parse. The bound fields are reset by hand because
  // CLI11 writes only those the new line sets, so a second parse would otherwise keep old values.
  app_->clear();
  debug_ = cameras_ = ports_ = false;
  robot_id_.clear();

  Invocation inv;
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them from the back
  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    inv.kind = Invocation::Kind::Help;
    inv.text = app_->help();
    return inv;
  } catch (const CLI::ParseError& e) {
    // The hint names the command when one was recognised before the error, e.g. "Try 'korvane
    // reset --help' for help."
    std::string usage_name = kProgram;
    auto chosen = app_->get_subcommands();
    if (!chosen.empty()) usage_name += " " + chosen.front()->get_name();
    const std::string help = chosen.empty() ? app_->help() : chosen.front()->help(kProgram);
    inv.kind = Invocation::Kind::UsageError;
    // The first line of the help is its Usage line, so the message is usage, hint, blank line,
    // then CLI11's own error text.
    inv.text = first_line(help) + "\nTry '" + usage_name + " " + kHelpFlag + "' for help.\n\nError: " + e.what() + "\n";
    return inv;
  }

  auto chosen = app_->get_subcommands();
  // No command and no error means the line held at most global flags; the result is the top-level
  // help.
  if (chosen.empty()) {
    inv.kind = Invocation::Kind::Help;
    inv.text = app_->help();
    return inv;
  }
  const std::string name = chosen.front()->get_name();
  // Maps the typed name back to its operation; names in the table are distinct, so at most one
  // entry matches.
  for (const Command& c : commands()) {
    if (name == c.name) inv.operation = c.operation;
  }
  inv.kind = Invocation::Kind::Run;
  // robot_id can only be set on configure, and cameras and ports only on reset; for other commands
  // they keep their reset values.
  inv.debug = debug_;
  inv.robot_id = robot_id_;
  inv.cameras = cameras_;
  inv.ports = ports_;
  return inv;
}

}  // namespace korvane::cli
