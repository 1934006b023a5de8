/* Byte-exact: trace lines of the content handles that log readers
 * match. Do not tidy. */
#ifndef KVT1_CONTENT_EXTRA1_MESSAGES_H
#define KVT1_CONTENT_EXTRA1_MESSAGES_H

#define UC_MSG_CREATE_SINGLE "Create handle = kvt1_extra_handle_t"
#define UC_MSG_CREATE_MULTI "Create handle = kvt1_extra_handle_m_impl_t [!]"
// The spelling "Ddestory" is part of the matched text in both destroy lines. The type named here
// also differs from the one in the single create line, so the two cannot be paired by name.
#define UC_MSG_DESTROY_SINGLE "Ddestory handle = kvt1_extra_handle_impl_t"
#define UC_MSG_DESTROY_MULTI "Ddestory handle = kvt1_extra_handle_m_impl_t [!]"
#define UC_MSG_BEGIN_NO_FILE "Failed to begin. file not exists. file=%s"
#define UC_MSG_DBFULLPATH "dbfullpath=%s"
#define UC_MSG_INIT_LANG_FAILED "Failed to init extra handle. lang=%s"
#define UC_MSG_INIT_ALL_FAILED "Failed to init ALL extra handle."
#define UC_MSG_CHECK_MULTI "kvt1_extra_handle_m_impl_t::check_contents [!]"
#define UC_MSG_DETECTED "language_detection = [%s]"
// Texts 0 and 2 both say "exists", 1 and 3 both say "not exists"; the number in brackets is what
// tells the branches apart.
#define UC_MSG_TARGET_0 "Target language_detection = [%s] exists(0)."
#define UC_MSG_TARGET_1 "Target language_detection = [%s] not exists(1)."
#define UC_MSG_TARGET_2 "Target language_detection = [%s] exists(2)."
#define UC_MSG_TARGET_3 "Target language_detection = [%s] not exists(3)."
#define UC_MSG_NO_TARGET "Failed to get language for check_contents. language_detection = [%s]"

// Failures the library reports where it would otherwise go on silently.
#define UC_MSG_DB_OPEN_FAILED "Failed to open database. file=%s"
#define UC_MSG_BEGIN_LANG_FAILED "Failed to begin extra handle. lang=%s"
#define UC_MSG_BEGIN_ALL_FAILED "Failed to begin ALL extra handle."
// The exception text is passed as an argument and not as the format, so a '%' inside it is printed
// as it stands.
#define UC_MSG_EXCEPTION "Failed by exception. function=%s what=%s"
#define UC_MSG_BAD_HANDLE "Refused handle. function=%s"

#endif
