// What a plug-in file exports, read from its dynamic symbol table without
// loading it, and what an author got wrong in it: an entry point that is
// missing, misspelt, or exported with C++ linkage.
#pragma once

#include <string>
#include <vector>

namespace dvrcheck {

// The names of the defined, visible symbols of the 64-bit little-endian ELF
// shared object at `path`. False, with `error` set, when it is not one.
bool readExports(const std::string& path, std::vector<std::string>& names, std::string& error);

// One line per problem with the entry points among `names`.
std::vector<std::string> exportFaults(const std::vector<std::string>& names);

}  // namespace dvrcheck
