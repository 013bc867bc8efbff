/*
 * Decides which arguments belong to the bootstrap and derives splitting, request detection and
 * help text from that. takesValue() is the shared rule: splitOptionValues() asks it whether
 * "--opt=value" may be cut in two, and commandLineRequest() asks it which elements to step over as
 * values. The help comes from the same kOptions table, so an entry added there with a value is
 * parsed and advertised together.
 */
#include "settings/command_line.h"

#include <cstring>
#include <sstream>

namespace velkor::settings {

namespace {

struct Option {
  // Compared whole in takesValue(), so the joined "--help, -h" is display text only;
  // commandLineRequest() tests both spellings itself.
  const char* name;
  const char* value;  // nullptr for a switch
  const char* help;
};

// Options the player may use. Those the bootstrap hands its updater
// ("--nativeExecutable", "--nativeStartupPath", "--nativePath",
// "--nativeLauncherVersion") take values too but are not advertised.
constexpr Option kOptions[] = {
    {"--workDir", "FOLDER", "work folder (default: ~/.local/share/tolvarine)"},
    {"--tmpDir", "FOLDER", "temporary folder for the staging of updates"},
    {"--lockDir", "FOLDER", "lock folder handed to the launcher core"},
    {"--skipUpdate", nullptr, "start the installed launcher without checking for updates"},
    {"--repair", nullptr, "download every component again, even when it is current"},
    {"--version", nullptr, "print the bootstrap's version and exit"},
    {"--help, -h", nullptr, "print this help and exit"},
};

// Kept out of kOptions because commandLineHelp() prints every entry of that table.
constexpr const char* kHiddenValueOptions[] = {"--nativeExecutable", "--nativeStartupPath",
                                               "--nativePath", "--nativeLauncherVersion"};

}  // namespace

bool takesValue(const std::string& option) {
  for (const Option& known : kOptions) {
    if (known.value != nullptr && option == known.name) return true;
  }
  for (const char* hidden : kHiddenValueOptions) {
    if (option == hidden) return true;
  }
  return false;
}

std::vector<std::string> splitOptionValues(const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& item = args[i];
    // The first equals sign separates, so "--workDir=a=b" keeps "a=b" as its value.
    const size_t equals = item.find('=');
    // The program path is never an option, whatever its name.
    if (i > 0 && equals != std::string::npos && takesValue(item.substr(0, equals))) {
      result.push_back(item.substr(0, equals));
      result.push_back(item.substr(equals + 1));
    } else {
      result.push_back(item);
    }
  }
  return result;
}

CommandLineRequest commandLineRequest(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& item = args[i];
    if (takesValue(item)) {
      // Steps over the value so that it is not tested as an option. When the option stands last,
      // this moves past the end and the loop stops.
      ++i;
    } else if (item == "--help" || item == "-h") {
      return CommandLineRequest::Help;
    } else if (item == "--version") {
      return CommandLineRequest::Version;
    }
  }
  return CommandLineRequest::Run;
}

std::string commandLineHelp(const std::string& program) {
  std::ostringstream text;
  text << "Usage: " << program << " [OPTION]... [LAUNCHER OPTION]...\n"
       << "Keeps the Tolvarine launcher up to date and starts it.\n\n";
  for (const Option& option : kOptions) {
    std::string left = option.name;
    if (option.value != nullptr) left = left + " " + option.value;
    text << "  " << left;
    // Help texts start after 30 characters, two blanks and a field of 28: "--workDir FOLDER" has
    // 16 and gets 12 more. A longer left part puts its help on the next line.
    if (left.size() < 28)
      text << std::string(28 - left.size(), ' ');
    else
      text << "\n" << std::string(30, ' ');
    text << option.help << "\n";
  }
  text << "\nAn option's value may also follow an equals sign (--workDir=FOLDER).\n"
       << "Every other argument is passed to the launcher unchanged.\n";
  return text.str();
}

}  // namespace velkor::settings
