/* The look-up cores of the in-process checks, shared by the check calls
 * and the categorise paths. */
#ifndef KVT1_EMBEDDED_LIBRARY_CHECK_H
#define KVT1_EMBEDDED_LIBRARY_CHECK_H

#include "common/handle.h"
#include "engines/user_db_result.h"
#include "kvt1.h"

class CUrlComponents;
namespace hybrid {
struct check2_items;
}

/* Version 2 over a category_result2_s or category_result2_extra_s: with
 * use_embedded the URL and its embedded URLs, else the URL alone;
 * url_text (null: the URL's own text) is where matched indexes are
 * measured; databases is the URL engine's selection (0x2 small, 0x1 main).
 * 0 or the engine's result for the requested URL. */
template <typename Rec>
int do_check_url2(handle_t_ *handle, CUrlComponents &url, int option, Rec *record, bool use_embedded,
                  const char *url_text, int databases);

/* The local version-3 look-up over a matching-info or age-rating record;
 * variant 0 (age rating) or 3 (matching information). */
template <typename Rec>
int do_check_url3(handle_t_ *handle, CUrlComponents &url, int option, Rec *record, int variant);

/* The single-URL version-2 steps of the in-process hybrid categorise: the
 * URL alone from slot 0, with a source word per written item in
 * sources[10]. The user step measures matched positions in the URL's own
 * text and gives values only with option 0x41000000; the URL-database step
 * measures them in url_text and always gives the second and third
 * categories and the resolved reputation and age rating. */
int do_check_url2_sc(handle_t_ *handle, CUrlComponents &url, int option, category_result2_extra_s *record,
                     int *sources);
int do_check_url2_fc(handle_t_ *handle, CUrlComponents &url, int option, category_result2_extra_s *record, int *sources,
                     const char *url_text, int databases);

/* The first items of a version-2 record as the hybrid flows take them;
 * sources may be null. */
void take_check2(const category_result2_extra_s &record, const int *sources, hybrid::check2_items *out);

/* The hybrid version-3 check over a matching-info or age-rating record. */
template <typename Rec>
int do_check_url3_for_hybrid(handle_t_ *handle, CUrlComponents &url, int option, Rec *record, int variant);

#endif
