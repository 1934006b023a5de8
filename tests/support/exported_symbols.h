/* What a shared library exports against what its version script says it
 * exports: the library's dynamic symbol table read from the ELF file, the
 * script's global entries (C names, extern "C++" names as the demangler
 * writes them, and shell patterns), and the difference of the two.
 * Header-only, so a test binary needs no more libraries. */
#ifndef KVT1_TEST_EXPORTED_SYMBOLS_H
#define KVT1_TEST_EXPORTED_SYMBOLS_H

#include <cxxabi.h>
#include <elf.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvt1test {
namespace exports {

/* Names of the symbols the library defines and others can bind to, or the
 * reason they could not be read in *error. */
inline std::vector<std::string> defined_dynamic_symbols(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh || memcmp(elf.data(), ELFMAG, SELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
    *error = path + ": not a 64-bit ELF file";
    return names;
  }
  memcpy(&eh, elf.data(), sizeof eh);
  auto section = [&](size_t i, Elf64_Shdr *sh) {
    uint64_t at = eh.e_shoff + i * (uint64_t)eh.e_shentsize;
    if (i >= eh.e_shnum || at > elf.size() || elf.size() - at < sizeof *sh) return false;
    memcpy(sh, elf.data() + at, sizeof *sh);
    return sh->sh_offset <= elf.size() && sh->sh_size <= elf.size() - sh->sh_offset;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sym, str;
    if (!section(i, &sym) || sym.sh_type != SHT_DYNSYM) continue;
    if (!section(sym.sh_link, &str) || sym.sh_entsize != sizeof(Elf64_Sym)) break;
    for (uint64_t k = 1; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym s;
      memcpy(&s, elf.data() + sym.sh_offset + k * sizeof s, sizeof s);
      unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
      unsigned visibility = ELF64_ST_VISIBILITY(s.st_other);
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      if (type == STT_SECTION || type == STT_FILE || s.st_name >= str.sh_size) continue;
      const char *name = elf.data() + str.sh_offset + s.st_name;
      names.emplace_back(name, strnlen(name, str.sh_size - s.st_name));
    }
    return names;
  }
  *error = path + ": no dynamic symbol table";
  return names;
}

/* The global part of a version script: its version node names (the
 * linker defines a symbol of each) and its entries, each with whether it
 * names a C++ symbol by its demangled form and whether it is quoted (a
 * name taken as it stands) or a shell pattern. */
struct version_script {
  struct entry {
    std::string pattern;
    bool cxx;
    bool literal;
  };
  std::vector<std::string> nodes;
  std::vector<entry> globals;
};

inline version_script read_version_script(const std::string &path, std::string *error) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  version_script vs;
  if (text.empty()) {
    *error = path + ": empty or unreadable";
    return vs;
  }
  for (size_t c; (c = text.find("/*")) != std::string::npos;) {
    size_t e = text.find("*/", c);
    text.erase(c, e == std::string::npos ? std::string::npos : e + 2 - c);
  }
  // Tokens: words, quoted names, and the punctuation { } ; :
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    char ch = text[i];
    if (isspace((unsigned char)ch)) {
      ++i;
    } else if (ch == '"') {
      size_t e = text.find('"', i + 1);
      tokens.push_back(text.substr(i, (e == std::string::npos ? text.size() : e + 1) - i));
      i = e == std::string::npos ? text.size() : e + 1;
    } else if (strchr("{};:", ch) != nullptr) {
      tokens.push_back(std::string(1, ch));
      ++i;
    } else {
      size_t e = i;
      while (e < text.size() && !isspace((unsigned char)text[e]) && strchr("{};:\"", text[e]) == nullptr) ++e;
      tokens.push_back(text.substr(i, e - i));
      i = e;
    }
  }
  int depth = 0;
  bool global = false, cxx = false;
  int lang_depth = -1;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string &t = tokens[i];
    if (t == "{") {
      if (depth == 0 && i > 0 && tokens[i - 1] != "}" && tokens[i - 1] != ";") vs.nodes.push_back(tokens[i - 1]);
      ++depth;
    } else if (t == "}") {
      if (depth == lang_depth) lang_depth = -1, cxx = false;
      --depth;
    } else if ((t == "global" || t == "local") && i + 1 < tokens.size() && tokens[i + 1] == ":") {
      global = t == "global";
      ++i;
    } else if (t == "extern" && i + 2 < tokens.size() && tokens[i + 2] == "{") {
      cxx = tokens[i + 1] == "\"C++\"";
      lang_depth = depth + 1;
      ++i;
    } else if (t != ";" && global && depth >= 1 && (i + 1 >= tokens.size() || tokens[i + 1] != "{")) {
      bool quoted = t.size() >= 2 && t.front() == '"';
      vs.globals.push_back({quoted ? t.substr(1, t.size() - 2) : t, cxx, quoted});
    }
  }
  return vs;
}

inline std::string demangled(const std::string &name) {
  int status = 0;
  char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  free(d);
  return out;
}

/* Empty when the library exports exactly what the script names: every
 * exported symbol is matched by a global entry, and every entry matches
 * an exported symbol. Otherwise one line per difference. */
inline std::string mismatch(const std::string &library, const std::string &script) {
  std::string error;
  std::vector<std::string> symbols = defined_dynamic_symbols(library, &error);
  version_script vs = read_version_script(script, &error);
  if (!error.empty()) return error;
  if (vs.globals.empty()) return script + ": no global entries";
  std::set<size_t> used;
  std::string report;
  for (const std::string &sym : symbols) {
    if (std::find(vs.nodes.begin(), vs.nodes.end(), sym) != vs.nodes.end()) continue;
    const std::string plain = demangled(sym);
    bool matched = false;
    for (size_t e = 0; e < vs.globals.size(); ++e) {
      const version_script::entry &g = vs.globals[e];
      const std::string &subject = g.cxx ? plain : sym;
      if (g.literal ? g.pattern == subject : fnmatch(g.pattern.c_str(), subject.c_str(), 0) == 0) {
        matched = true;
        used.insert(e);
      }
    }
    if (!matched) report += "exported but not in the script: " + sym + " (" + plain + ")\n";
  }
  for (size_t e = 0; e < vs.globals.size(); ++e) {
    if (used.count(e) == 0) report += "in the script but not exported: " + vs.globals[e].pattern + "\n";
  }
  return report;
}

}  // namespace exports
}  // namespace kvt1test

#endif
