/*
 * Decides from a command line whether to run a tool, print a help or version text, or hand over to
 * the caller's action. Create copies argv into strings and calls Run with std::cout; Run looks for
 * a tool option first, and only without one lets CLI11 parse the arguments. Usage errors, flags
 * and the two built-in commands are then dealt with in that order, and the action gets what is
 * left. The help texts come from Pages, which holds its own command list beside the one registered
 * with CLI11, so a change to a command has to be made in both.
 */
#include "lib/app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>

#include "lib/app/version.h"

namespace twk::app {

namespace {

constexpr std::string_view kHelpUsage = "Shows a list of commands or help for one command";
constexpr std::string_view kVersionUsage = "Binary Version Information";

// Trailing slashes are dropped first, so "/usr/bin/" gives "bin". The loop stops at one character,
// so "/" alone survives it and then gives an empty text, as does an empty path.
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

struct Command {
  // The first name is the one the command's own page shows; CommandHelp accepts the others as
  // well.
  std::vector<std::string> names;
  std::string usage;
  // Empty lists the command without a heading, ahead of the named categories.
  std::string category;
  std::string args_usage;
};

// The pages users have always seen from the plugin family's tools.
class Pages {
 public:
  // Metadata and tools are kept by reference, so both must outlive the object.
  Pages(const Metadata& m, std::string help_name, const std::vector<Tool>& tools = {},
        std::string_view arguments_usage = {})
      : m_(m), help_name_(std::move(help_name)), tools_(tools), arguments_usage_(arguments_usage) {
    // These names and the category repeat what Run registers with CLI11. Run also asks for the
    // page of "Version" by that exact name, and a mismatch would give an empty page.
    commands_ = {{{"Version"}, std::string(kVersionUsage), m.StringFileInfo.ProductName, ""},
                 {{"help", "h"}, std::string(kHelpUsage), "", "[command]"}};
  }

  std::string AppHelp() const {
    std::ostringstream o;
    const std::string& name = m_.StringFileInfo.Filename;
    const std::string& usage = m_.StringFileInfo.Description;
    o << "NAME:\n   " << name << (usage.empty() ? "" : " - " + usage) << "\n\n";
    o << "USAGE:\n";
    if (!arguments_usage_.empty()) o << "   " << help_name_ << " " << arguments_usage_ << "\n";
    o << "   " << help_name_ << " [global options] command [command options] [arguments...]\n\n";
    o << "VERSION:\n   " << m_.StringFileInfo.ProductVersion << "\n\n";
    o << "COMMANDS:";
    // Commands without a category first, then each category by name.
    std::vector<std::string> categories;
    for (const auto& c : commands_) {
      if (std::find(categories.begin(), categories.end(), c.category) == categories.end())
        categories.push_back(c.category);
    }
    // The empty category sorts before any other text, which puts its commands first.
    std::sort(categories.begin(), categories.end());
    size_t width = 0;
    // One width serves all categories, so the usage column starts at the same offset from the
    // names. As it is the maximum, the unsigned subtraction below cannot wrap.
    for (const auto& c : commands_) width = std::max(width, Join(c.names).size());
    for (const auto& cat : categories) {
      if (!cat.empty()) o << "\n\n   " << cat << ":";
      for (const auto& c : commands_) {
        if (c.category != cat) continue;
        const std::string names = Join(c.names);
        o << "\n" << (cat.empty() ? "   " : "     ") << names << std::string(width - names.size() + 2, ' ') << c.usage;
      }
    }
    o << "\n\nGLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n";
    if (!tools_.empty()) {
      // Their own section: they take arguments and never start the plugin.
      size_t tool_width = 0;
      // The 1 is the space between option and arguments. It is counted even when a tool has no
      // arguments, because head below contains it too.
      for (const auto& t : tools_) tool_width = std::max(tool_width, t.option.size() + 1 + t.args_usage.size());
      o << "\nCHECKS:\n";
      for (const auto& t : tools_) {
        const std::string head = t.option + " " + t.args_usage;
        o << "   " << head << std::string(tool_width - head.size() + 2, ' ') << t.usage << "\n";
      }
    }
    if (!m_.StringFileInfo.Copyright.empty()) o << "\nCOPYRIGHT:\n   " << m_.StringFileInfo.Copyright << "\n";
    return o.str();
  }

  // Empty when no command has that name.
  std::string CommandHelp(std::string_view name) const {
    for (const auto& c : commands_) {
      if (std::find(c.names.begin(), c.names.end(), name) == c.names.end()) continue;
      std::ostringstream o;
      o << "NAME:\n   " << help_name_ << " " << c.names[0] << " - " << c.usage << "\n\n";
      o << "USAGE:\n   " << help_name_ << " " << c.names[0] << " "
        << (c.args_usage.empty() ? "[arguments...]" : c.args_usage) << "\n";
      if (!c.category.empty()) o << "\nCATEGORY:\n   " << c.category << "\n";
      return o.str();
    }
    return {};
  }

 private:
  static std::string Join(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  }

  const Metadata& m_;
  std::string help_name_;
  const std::vector<Tool>& tools_;
  std::string arguments_usage_;
  std::vector<Command> commands_;
};

// The first argument left over by the parser that looks like an option.
std::string UndefinedOption(const std::vector<std::string>& rest) {
  // Only the front needs a look: parsing stops at the first thing it does not know, so an unknown
  // option is the first one left over. For "--foo=bar" the result is "-foo"; a lone "-" or "--"
  // does not count as an option.
  if (rest.empty()) return {};
  const std::string& a = rest.front();
  if (a.size() < 2 || a[0] != '-' || a == "--") return {};
  std::string name = a.substr(a[1] == '-' ? 2 : 1);
  if (auto eq = name.find('='); eq != std::string::npos) name.resize(eq);
  return "-" + name;
}

// The reader of our standard output sees its end, while the descriptor
// stays taken so that no file opened later becomes "standard output".
void CloseStdout() {
  // Both buffers must be emptied before descriptor 1 is redirected, or text still held in them
  // would end up in /dev/null.
  std::cout.flush();
  std::fflush(stdout);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
}

// The arguments a tool receives: all but argument 0 and the tool's option,
// a "--name=value" form leaving its value in place.
std::vector<std::string> ToolArguments(const std::vector<std::string>& args, const Tool& tool) {
  std::vector<std::string> out;
  bool taken = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first occurrence is removed; a repeat goes to the tool as an ordinary argument.
    // With the option "--check", "--check=a b" becomes "a", "b".
    if (!taken && a == tool.option) {
      taken = true;
      continue;
    }
    if (!taken && a.rfind(tool.option + "=", 0) == 0) {
      taken = true;
      out.push_back(a.substr(tool.option.size() + 1));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

// The first argument that names a tool wins, and options before it that match none are passed
// over. The "=" is part of the comparison, so "--checker" does not match "--check". The result
// points into `tools` and is valid only as long as that vector is unchanged.
const Tool* FindTool(const std::vector<std::string>& args, const std::vector<Tool>& tools) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return nullptr;  // options end here
    for (const Tool& t : tools) {
      if (a == t.option || a.rfind(t.option + "=", 0) == 0) return &t;
    }
  }
  return nullptr;
}

::twk::Error Run(Execute action, const std::vector<std::string>& args, std::ostream& out) {
  int unused = 0;
  return Run(std::move(action), args, out, {}, unused);
}

::twk::Error Run(Execute action, const std::vector<std::string>& args, std::ostream& out,
                 const std::vector<Tool>& tools, int& exit_status, std::string_view arguments_usage) {
  const Metadata m = GetMetadata();  // its error is the Version command's to report
  Pages pages(m, LastElement(args.empty() ? std::string() : args[0]), tools, arguments_usage);
  if (const Tool* tool = FindTool(args, tools)) {
    // The tool's status travels through exit_status while the returned error stays empty. No other
    // path writes exit_status, so the caller must set it beforehand.
    exit_status = tool->run(ToolArguments(args, *tool));
    return {};
  }

  CLI::App app(m.StringFileInfo.Description, m.StringFileInfo.Filename);
  // Called without a name, this removes CLI11's built-in help flag, which would otherwise clash
  // with the "-h,--help" added below and print CLI11's own page.
  app.set_help_flag();
  app.prefix_command();  // stop at the first positional argument; unknown options are ours to report
  bool help = false, version = false;
  app.add_flag("-h,--help", help, "show help");
  app.add_flag("-v,--version", version, "print the version");

  CLI::App* version_cmd = app.add_subcommand("Version", std::string(kVersionUsage));
  version_cmd->group(m.StringFileInfo.ProductName);
  version_cmd->set_help_flag();
  bool version_help = false;
  version_cmd->add_flag("-h,--help", version_help, "show help");

  CLI::App* help_cmd = app.add_subcommand("help", std::string(kHelpUsage));
  help_cmd->alias("h");
  help_cmd->set_help_flag();

  // CLI11's vector overload takes the arguments last to first. "prog help Version" is passed as
  // "Version", "help", once "prog" has been popped off the end.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // argument 0
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const std::string text = e.what();
    out << "Incorrect Usage. " << text << "\n\n" << pages.AppHelp();
    out.flush();
    return MakeError(text);
  }

  // Checked before the flags, so "--help --foo" reports the undefined option instead of printing
  // the help.
  if (std::string bad = UndefinedOption(app.remaining()); !bad.empty()) {
    const std::string text = "flag provided but not defined: " + bad;
    out << "Incorrect Usage. " << text << "\n\n" << pages.AppHelp();
    out.flush();
    return MakeError(text);
  }
  if (help) {
    out << pages.AppHelp();
    out.flush();
    return {};
  }
  if (version) {
    out << m.StringFileInfo.Filename << " version " << m.StringFileInfo.ProductVersion << "\n";
    out.flush();
    return {};
  }
  // A command named after another one (for instance "help Version") is
  // parsed as a second command; the first decides what happens.
  const std::vector<CLI::App*> commands = app.get_subcommands();
  if (!commands.empty() && commands.front() == version_cmd) {
    if (std::string bad = UndefinedOption(version_cmd->remaining()); !bad.empty()) {
      const std::string text = "flag provided but not defined: " + bad;
      out << "Incorrect Usage: " << text << "\n\n" << pages.CommandHelp("Version");
      out.flush();
      return MakeError(text);
    }
    if (version_help) {
      out << pages.CommandHelp("Version");
      out.flush();
      return {};
    }
    ::twk::Error err = WriteVersion(out);
    // Only the real standard output is closed; a caller passing another stream keeps its
    // descriptor 1 untouched.
    if (&out == &std::cout) CloseStdout();
    return err;
  }
  if (!commands.empty() && commands.front() == help_cmd) {
    const auto rest = help_cmd->remaining();
    // A topic that is itself a command was parsed as the second command; any other word is still
    // in the help command's leftovers. Without either, the general page is printed.
    std::string topic = commands.size() > 1 ? commands[1]->get_name() : (rest.empty() ? "" : rest.front());
    if (topic.empty()) {
      out << pages.AppHelp();
    } else if (std::string page = pages.CommandHelp(topic); !page.empty()) {
      out << page;
    } else {
      const std::string text = "No help topic for '" + topic + "'";
      out << text << "\n";
      out.flush();
      return MakeError(text);
    }
    out.flush();
    return {};
  }
  // Reached only when no tool, flag or command applied. The action receives the leftover arguments
  // without the program name.
  return action(app.remaining());
}

::twk::Error Create(Execute action, int argc, char** argv) {
  int unused = 0;
  return Create(std::move(action), argc, argv, {}, unused);
}

::twk::Error Create(Execute action, int argc, char** argv, const std::vector<Tool>& tools, int& exit_status,
                    std::string_view arguments_usage) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  // A null entry becomes an empty string, since a std::string must not be built from a null
  // pointer.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return Run(std::move(action), args, std::cout, tools, exit_status, arguments_usage);
}

}  // namespace twk::app
