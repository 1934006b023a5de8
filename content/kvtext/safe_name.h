/* Values from configuration and database files that become file names. */
#ifndef KVT1_CONTENT_SAFE_NAME_H
#define KVT1_CONTENT_SAFE_NAME_H

#include <string>

/* Longest value accepted as (part of) a file name, in bytes. */
constexpr size_t kvtext_name_max = 127;

/* False for a value that must not become part of a path: a NUL byte, "..",
 * 128 bytes or more, or a '/' where a plain name is expected. */
inline bool kvtext_name_ok(const std::string &value, bool slash_allowed) {
  if (value.size() > kvtext_name_max) return false;
  if (value.find('\0') != std::string::npos) return false;
  if (value.find("..") != std::string::npos) return false;
  if (!slash_allowed && value.find('/') != std::string::npos) return false;
  return true;
}

#endif
