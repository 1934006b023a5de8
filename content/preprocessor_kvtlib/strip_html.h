/* HTML stripping: a page (HTML or plain text) to its words, separated by
 * single spaces, under the fixed settings of language "C". */
#ifndef KVT1_CONTENT_STRIP_HTML_H
#define KVT1_CONTENT_STRIP_HTML_H

#include <string>

/* Converts the page (declared charset only) and appends its words to out.
 * Always 0; exceptions (exhausted memory) pass to the caller. */
int extra1_strip_html(std::string &page, std::string &out);

/* The same without the conversion: page must already be UTF-8. The
 * content check converts with the handle's own candidates first, so a
 * page is never converted twice. */
int extra1_strip_utf8(const std::string &page, std::string &out);

/* Whether text is well-formed UTF-8 (no over-long forms, no surrogates). */
bool extra1_is_utf8(const std::string &text);

#endif
