#include "content/preprocessor_kvtlib/html_parse.h"

// Placeholder until the charset detection and conversion land: pages pass
// unchanged.
std::string html_parse_t::convert_auto(std::string contents, std::string /*encodings*/) { return contents; }
