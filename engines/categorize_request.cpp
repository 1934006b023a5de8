/*
 * Turns the text of a request into a parsed URL and a settled option word, so that the caller can
 * branch on *hybrid alone.
 */
#include "engines/categorize_request.h"

#include <string>

#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "database/cs_common.h"
#include "kvt1.h"

int categorize_prepare(CUrlComponents &url, const char *text, int *option1, int option2, const char *fn, bool *hybrid) {
  std::string t = text;
  const int o = *option1;
  // Parsing comes first, so a failure leaves both *option1 and *hybrid as the caller set them.
  if (CCsCommon::complement_url(url, t, true, (o & KVT1_OPT_EMBEDDED_URL) != 0, (o & KVT1_OPT_DOMAIN_ONLY) != 0) != 0)
    return KVT1_ERR_INVALIDURL;
  WriteLog(4, fn, "url-src        = %s", text);
  WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
  WriteLog(4, fn, "option1 = 0x%x", o);
  WriteLog(4, fn, "option2 = 0x%x", option2);
  *hybrid = (o & KVT1_OPT_CATEGORIZE_HYBRID) != 0;
  // Hybrid is tested before the matching bits: longest matching is added beside whatever matching
  // bits the caller set.
  if (*hybrid) {
    if (!(o & KVT1_OPT_CHECK3_LONGEST_MATCHING)) WriteLog(4, fn, "check by HYBRID_LONGEST_MATCHING");
    *option1 = o | KVT1_OPT_CATEGORIZE_HYBRID | KVT1_OPT_CHECK3_LONGEST_MATCHING;
  } else if (!(o & KVT1_OPT_CHECK3_MATCHING)) {
    WriteLog(4, fn, "check by DEFAULT_MATCHING");
    *option1 = o | KVT1_OPT_CHECK3_CASCADE_MATCHING;
  }
  return 0;
}
