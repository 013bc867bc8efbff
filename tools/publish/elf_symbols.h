#pragma once

#include <string>
#include <vector>

namespace velkor::publish {

// The sections of the ELF file `file` that `strip` removes: its symbol
// table and its debugging information (".symtab", ".debug_*", ".zdebug_*"),
// by name, in file order. Empty for a stripped ELF file and for any file
// that is not ELF. False with the reason in `problem` when the file cannot
// be read or its section table does not fit in it.
bool elf_debug_sections(const std::string& file, std::vector<std::string>& sections,
                        std::string& problem);

}  // namespace velkor::publish
