// Feeds arbitrary answer lines from a download server to the answer parser
// of every request kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/download_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  lines.push_back(cur);
  for (int reqid : {DL_REQID_DBINFO, DL_REQID_DELTALIST, DL_REQID_EXTRAINFO, DL_REQID_KEYWORDINFO}) {
    for (bool small : {false, true}) {
      dl_info_answer_t_ answer;
      dl_protocol_parse_answer(reqid, small, lines, answer);
    }
  }
  return 0;
}
