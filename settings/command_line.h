#pragma once

#include <string>
#include <vector>

namespace velkor::settings {

// The bootstrap's own command-line options, as the player may type them.
// Everything that is not one of them is the launcher core's and is passed on
// as it was given.

// What the player asked for before anything is started.
enum class CommandLineRequest { Run, Help, Version };

// Whether `option` is one of the bootstrap's options that take a value
// ("--workDir", "--tmpDir", ...).
bool takesValue(const std::string& option);

// `args` (program path first) with each "--opt=value" of an option that takes
// a value split into "--opt" and "value"; every other element unchanged, in
// its place. "--opt=" gives an empty value.
std::vector<std::string> splitOptionValues(const std::vector<std::string>& args);

// Help for the first "--help" or "-h", Version for the first "--version",
// wherever it stands as an option rather than as another option's value
// (so "--workDir --help" names a folder); Run otherwise.
CommandLineRequest commandLineRequest(const std::vector<std::string>& args);

// The text "--help" prints: usage and one line per option.
std::string commandLineHelp(const std::string& program);

}  // namespace velkor::settings
