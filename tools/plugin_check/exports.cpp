/*
 * Reads the names a plug-in exports straight from its ELF bytes, without loading it, and turns
 * them into faults about the core's entry points. readExports reads the whole file (up to 512
 * MiB), checks the ELF header and walks every dynamic symbol table, keeping defined global or weak
 * symbols of default visibility. exportFaults then compares those names with kEntryPoints. An
 * exact name is fine, and a lookalike is reported as misspelt or C++-mangled. A required entry
 * with neither is reported with the consequence held in its whenMissing text. The caller passes
 * readExports' names on to exportFaults.
 */
#include "exports.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dvrcheck {

namespace {

// 512 shifted left by 20 is 536870912 bytes, the 512 MiB named in readExports' error.
constexpr size_t kMaxFileSize = size_t{512} << 20;

// The entry points the core looks up by exact C name; whenMissing is the consequence reported when
// a required one is absent.
struct EntryPoint {
  const char* name;
  const char* whenMissing;  // null: optional
};

constexpr EntryPoint kEntryPoints[] = {
    {"Load", "the core refuses the plug-in (load code -101)"},
    {"Unload", "the core refuses the plug-in (load code -101)"},
    {"Open", "the plug-in is never opened (open code -102): no event, search or reader thread reaches it"},
    {"Close", "the plug-in is never opened (open code -102): no event, search or reader thread reaches it"},
    {"OnEvent", nullptr},
    {"OnSearch", nullptr},
    {"Read", nullptr},
    {"Write", nullptr},
    {"OnIpcResult", nullptr},
    {"IOCTL", nullptr},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Levenshtein distance kept in one row: diagonal holds the previous row's value at j-1 before it
// is overwritten. For "onevnet" and "onevent" the two swapped letters cost two substitutions,
// giving 2.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A symbol an author most likely meant as `entry`: the same name in other
// letter case, a near spelling, or the name mangled as a C++ function.
bool looksLike(const std::string& symbol, const std::string& entry) {
  // A symbol that is itself an entry name never counts as a misspelling of another entry.
  for (const auto& other : kEntryPoints)
    if (symbol == other.name) return false;
  // The Itanium C++ mangling of a function prefixes "_Z" and the name's length, so "Open" becomes
  // "_Z4Open" and "_Z4OpenPv" matches by prefix.
  const std::string mangled = "_Z" + std::to_string(entry.size()) + entry;
  if (symbol.compare(0, mangled.size(), mangled) == 0) return true;
  const std::string a = lower(symbol), b = lower(entry);
  if (a == b) return true;
  // The spelling test only applies to names of six letters or more (Unload, OnEvent, OnSearch,
  // OnIpcResult); shorter ones match only by letter case or mangling.
  return b.size() >= 6 && editDistance(a, b) <= 2;
}

template <typename T>
bool readAt(const std::vector<char>& file, uint64_t offset, T& out) {
  // Compares against the remaining size rather than adding offset + sizeof(T), so a huge offset
  // cannot wrap around.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

}  // namespace

bool readExports(const std::string& path, std::vector<std::string>& names, std::string& error) {
  names.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return false;
  }
  std::vector<char> file;
  char chunk[65536];
  // read() fails on the last, partial chunk, but gcount() still holds its bytes, so they are
  // appended before the loop ends.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    file.insert(file.end(), chunk, chunk + in.gcount());
    if (file.size() > kMaxFileSize) {
      error = "is larger than 512 MiB";
      return false;
    }
  }
  Elf64_Ehdr header;
  if (!readAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    error = "is not an ELF file";
    return false;
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    error = "is not a 64-bit little-endian ELF file";
    return false;
  }
  if (header.e_type != ET_DYN) {
    error = "is not a shared object (link it with -shared)";
    return false;
  }
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Section header i lies at e_shoff + i * e_shentsize; a header outside the file ends the scan,
    // keeping the names found so far and still returning true.
    if (!readAt(file, header.e_shoff + uint64_t{i} * header.e_shentsize, section)) break;
    if (section.sh_type != SHT_DYNSYM || section.sh_entsize < sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strings;
    // sh_link of a dynamic symbol table is the index of its string table section.
    if (!readAt(file, header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, strings)) break;
    for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= section.sh_size; at += section.sh_entsize) {
      Elf64_Sym symbol;
      if (!readAt(file, section.sh_offset + at, symbol)) break;
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      // Skips imports (undefined), local symbols, non-default visibility, and name offsets outside
      // the string table.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= strings.sh_size)
        continue;
      const char* name = file.data() + strings.sh_offset + symbol.st_name;
      const size_t room = strings.sh_size - symbol.st_name;
      if (strings.sh_offset + strings.sh_size > file.size()) break;
      // strnlen bounded by the space left in the table stops a name that lacks its terminating NUL
      // at the table's end.
      names.emplace_back(name, strnlen(name, room));
    }
  }
  return true;
}

// Optional entry points that are missing give no line; a lookalike of any entry is reported only
// when the exact name is absent, once per lookalike symbol.
std::vector<std::string> exportFaults(const std::vector<std::string>& names) {
  std::vector<std::string> faults;
  for (const auto& entry : kEntryPoints) {
    const bool exported = std::find(names.begin(), names.end(), entry.name) != names.end();
    bool misspelt = false;
    if (!exported) {
      for (const auto& symbol : names) {
        if (!looksLike(symbol, entry.name)) continue;
        misspelt = true;
        faults.push_back("exports \"" + symbol + "\", not \"" + entry.name +
                         "\": the core looks entry points up by their exact C name, so it never calls it" +
                         (symbol.rfind("_Z", 0) == 0 ? " (declare it extern \"C\"; DVR_EXPORT does)" : ""));
      }
    }
    if (!exported && !misspelt && entry.whenMissing != nullptr)
      faults.push_back(std::string("does not export \"") + entry.name + "\": " + entry.whenMissing);
  }
  return faults;
}

}  // namespace dvrcheck
