/* BYTE-EXACT TEXTS of the matchers, the image attach and the caches.
 *
 * Log readers and the people who grep the trace for these lines rely on
 * them as they are, misspellings included. Do not correct, reword or
 * re-space any of them; a new text gets a new entry. Texts marked "ours"
 * are this system's own additions and may be worded freely when they are
 * first written, then stay. */
#ifndef KVT1_DATABASE_MATCH_MESSAGES_H
#define KVT1_DATABASE_MATCH_MESSAGES_H

namespace match_msg {

/* ---- Attach: block chain ---- */
/* ours */
constexpr const char kUnknownBlock[] = "Block of type %llu (%llu bytes) is of no kind this image knows; skipped.";
constexpr const char kShortBlock[] = "Block of type %llu has %llu bytes, %llu needed; skipped.";

}  // namespace match_msg

#endif
