/* Long texts compared in a test: where they part, not all of them.
 * Header-only; needs GoogleTest. */
#ifndef KVT1_TEST_TEXT_DIFF_H
#define KVT1_TEST_TEXT_DIFF_H

#include <gtest/gtest.h>

#include <string>

namespace kvt1test {

inline testing::AssertionResult same_text(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                     << at << ":\n got  " << got.substr(from, 120) << "\n want "
                                     << want.substr(from, 120);
}

}  // namespace kvt1test

#endif
