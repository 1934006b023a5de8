/*
 * Turns ids, flag words and match positions into the field texts of an output line. Names go
 * through quoted_name, which asks the library for the record of one kind and id; flag words go
 * through bit_names, which walks a table of bits. Both write into a static buffer of the calling
 * function, so results of different functions can stand side by side in one print call.
 */
#include "tools/kvt1check_texts.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t kTextSize = 1024;

const char *quoted_name(char *buffer, HCTE handle, int kind, int id) {
  category_info_s info;
  if (kvt1_get_info_detail(handle, kind, id, &info) != 0) {
    snprintf(buffer, kTextSize, "-");
  } else {
    // The precision stops the read at the size of the array, so a name that fills the field
    // without a terminator is not read past its end.
    snprintf(buffer, kTextSize, "\"%.*s\"", static_cast<int>(sizeof info.name), info.name);
  }
  return buffer;
}

struct bit_name {
  int bit;
  const char *name;
};

// Byte-exact, in the order the output lists them.
const bit_name kFlagNames[] = {
    {0x200, "EMBEDDED_URL|"}, {0x400, "USRDB|"},   {0x800, "HASREPUTATION|"}, {0x1000, "HASAGERATING|"},
    {0x1, "KEYWORDDB|"},      {0x2, "CACHEDB|"},   {0x4, "LOCALDB|"},         {0x8, "CLOUDDB|"},
    {0x10, "SMALLDB|"},       {0x10000, "URLDB|"}, {0x20000, "IPDB|"},
};
const bit_name kHasMoreNames[] = {
    {0x1, "ENABLE|"}, {0x2, "CHECKED|"}, {0x4, "HASMORE|"}, {0x8, "HASLEFT|"}, {0x10, "HASRIGHT|"}, {0x20, "GENERIC|"},
};

// Bits with no table entry add nothing: with kHasMoreNames, 0x5 gives ENABLE|HASMORE and 0x40
// gives the dash.
template <size_t N>
const char *bit_names(char *buffer, int flags, const bit_name (&table)[N]) {
  buffer[0] = '\0';
  // The limit of strncat does not count the terminator, hence the extra 1 taken off the room left.
  for (const bit_name &b : table)
    if (flags & b.bit) strncat(buffer, b.name, kTextSize - strlen(buffer) - 1);
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] == '|') buffer[n - 1] = '\0';
  if (!buffer[0]) snprintf(buffer, kTextSize, "-");
  return buffer;
}

}  // namespace

const char *get_category_name(HCTE handle, int id) {
  static char buffer[kTextSize];
  return quoted_name(buffer, handle, 0, id);
}
const char *get_reputation_name(HCTE handle, int id) {
  static char buffer[kTextSize];
  return quoted_name(buffer, handle, 1, id);
}
const char *get_iab_category_name(HCTE handle, int id) {
  static char buffer[kTextSize];
  return quoted_name(buffer, handle, 2, id);
}
const char *get_age_rating_name(HCTE handle, int id) {
  static char buffer[kTextSize];
  return quoted_name(buffer, handle, 3, id);
}
const char *get_category_group_name(HCTE handle, int id) {
  static char buffer[kTextSize];
  return quoted_name(buffer, handle, 4, id);
}

const char *get_volume_index_string(HCTE, int value) {
  static const char *const kTexts[] = {"N/A", "0+", "10+", "100+", "1000+", "10000+", "100000+"};
  if (value < 0 || value > 6) return "-";
  return kTexts[value];
}

const char *get_flag_string(HCTE, int flags) {
  static char buffer[kTextSize];
  return bit_names(buffer, flags, kFlagNames);
}

const char *get_hasmoreflag_string(HCTE, int flags) {
  static char buffer[kTextSize];
  return bit_names(buffer, flags, kHasMoreNames);
}

// For a.com/x with index 2 and length 3 the result is a.[com]/x. The loop also visits the
// terminator, so a match that ends the address still gets its closing bracket.
const char *get_matched_url(const char *address, int index, int length) {
  static char buffer[4096];
  // The zero fill ends the text when a long address is cut before its own terminator is copied.
  memset(buffer, 0, sizeof buffer);
  size_t out = 0;
  size_t n = strlen(address);
  // Positions stop before 4,093, so two brackets and the terminator
  // always fit the buffer.
  for (size_t pos = 0; pos <= n && pos < 4093; ++pos) {
    if (static_cast<long>(pos) == index) buffer[out++] = '[';
    if (static_cast<long>(pos) == static_cast<long>(index) + length) buffer[out++] = ']';
    buffer[out++] = address[pos];
  }
  return buffer;
}
