// Information calls of a check session, database-management calls, the
// tool-command operations and the calls this library does not offer.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "common/tools.h"
#include "database/version_set.h"
#include "src/linux/libkvt1_daemon_client/pt2_impl.h"

namespace {

// Casts without a test; each caller has already turned a null handle into KVT1_ERR_BADHANDLE.
handle_t_ *H(HCTE handle) { return static_cast<handle_t_ *>(handle); }

// Zeroes the whole body before setting its size, so unset fields and unused text bytes go to the
// daemon as 0.
template <class Body>
void init_body(Body *b) {
  memset(b, 0, sizeof *b);
  b->size = sizeof *b;
}

// A public kind is valid from 0 to 4. The same number bounds the index into kDaemonKind, so the
// check against it must come before any lookup there: public kind 2 becomes daemon kind 5.
constexpr int kKinds = 5;
// Public kinds 0 to 4 and the daemon's kind numbers.
constexpr int kDaemonKind[kKinds] = {0, 1, 5, 4, 6};

// The handle's cache slot of a public kind.
void cache_of(handle_t_ *h, int kind, int32_t **&ids, int32_t *&count) {
  // The last case takes every other number, so callers check the range first; otherwise an unknown
  // kind would share the category-group slot. Kind 2 uses only the first IAB slot.
  switch (kind) {
    case 0: ids = &h->category_ids, count = &h->category_id_count; break;
    case 1: ids = &h->reputation_ids, count = &h->reputation_id_count; break;
    case 2: ids = &h->iab_category_ids[0], count = &h->iab_category_id_count[0]; break;
    case 3: ids = &h->age_rating_ids, count = &h->age_rating_id_count; break;
    default: ids = &h->category_group_ids, count = &h->category_group_id_count; break;
  }
}

// A variable-size reply: 0 with the payload in holder (may be null),
// else the call's code; the payload is released on every failure.
int dyn_exchange(handle_t_ *h, int command, int param1, deamon_packet_body_dyn_body_t_ *holder) {
  // Cleared before anything can fail, so a caller never sees an unset pointer and the free below
  // may meet null without harm.
  holder->size = holder->second = 0;
  holder->payload = nullptr;
  if (pt2::send_packet(h->fd, command, param1, 0, nullptr) != 0) return KVT1_ERR_SENDFAIL;
  int cmd = 0, p1 = 0, p2 = 0;
  int rd = read_packet_dyn_body(h->fd, &cmd, &p1, &p2, holder);
  if (rd == -2) return KVT1_ERR_NOTENOUGHMEMORY;
  int rc = rd != 0 ? KVT1_ERR_RECVFAIL : cmd != static_cast<int>(DEAMON_COMMAND_REPLY) ? KVT1_ERR_INTERNAL : p1;
  // On success the payload passes to the caller, who must free it.
  if (rc != 0) {
    free(holder->payload);
    holder->payload = nullptr;
  }
  return rc;
}

// Runs a job as two requests: the first reply's param1 and param2 become the parameters of the
// second request, and its body is sent back with it. If the first answers 5 and 2, the second goes
// out with 5 and 2, and the result is whatever the second reply says. A null body with size 0
// suits commands without one.
int two_step(HCTE handle, int first, int second, int option, void *body, int body_size) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = H(handle);
  if (pt2::send_packet(h->fd, first, option, 0, nullptr) != 0) return KVT1_ERR_SENDFAIL;
  int cmd = 0, p1 = 0, p2 = 0;
  // A non-zero p1 is deliberately not treated as an error here; only a lost reply or a wrong
  // command ends the call before the second step.
  if (read_packet(h->fd, &cmd, &p1, &p2, body, body_size) != 0) return KVT1_ERR_RECVFAIL;
  if (cmd != static_cast<int>(DEAMON_COMMAND_REPLY)) return KVT1_ERR_INTERNAL;
  // The daemon's second step decides on the first one's result.
  return pt2::exchange(h, second, p1, p2, body, nullptr, 0);
}

// For commands where only the result code matters; the reply body is received into a local buffer
// and dropped.
int simple_dbmng(HCTE handle, int command, int flags) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  deamon_packet_body_extra_t_ reply;
  memset(&reply, 0, sizeof reply);
  return pt2::exchange(H(handle), command, flags, 0, nullptr, &reply, sizeof reply);
}

}  // namespace

// Each NUL ends one name, so the bytes "ab", NUL, NUL, "c" give the rows "ab" and an empty name,
// while "c" has no NUL and gives none. Rows are appended; what is already in them stays.
void pt2_split_names(const unsigned char *data, size_t size, std::vector<std::vector<std::string>> &rows) {
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) continue;
    rows.push_back({std::string(reinterpret_cast<const char *>(data) + start, i - start)});
    start = i + 1;
  }
}

// The byte count of -1 means that no request body is sent at all, which differs from 0, where a
// zeroed body goes out.
int check_extra_impl(HCTE handle, int sub_command, int value, char *text, int length) {
  return check_extra_for_dyn_impl(handle, sub_command, value, nullptr, -1, text, length);
}

// Runs one tool command, with sub_command and value as the packet's parameters. The text is
// cleared before the exchange, so after a failed one it reads as an empty string.
int check_extra_for_dyn_impl(HCTE handle, int sub_command, int value, const unsigned char *bytes, int byte_count,
                             char *text, int length) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!text || length <= 0) return KVT1_ERR_INVALIDPARAMETER;
  memset(text, 0, static_cast<size_t>(length));
  deamon_packet_body_catverset_t_ request;
  init_body(&request);
  // Raw bytes, not a string: anything beyond the field is cut, a shorter value is followed by
  // zeros, and a value that fills the field has no terminator.
  if (bytes && byte_count > 0)
    memcpy(request.value, bytes, std::min<size_t>(static_cast<size_t>(byte_count), sizeof request.value));
  deamon_packet_body_extra_t_ reply;
  memset(&reply, 0, sizeof reply);
  int rc = pt2::exchange(H(handle), DEAMON_CMD_TOOL, sub_command, value, byte_count >= 0 ? &request : nullptr, &reply,
                         sizeof reply);
  // The reply text is cut to length - 1 characters and always terminated.
  if (rc == 0) pt2::copy_text(text, static_cast<size_t>(length), reply.text, sizeof reply.text, sizeof reply.text);
  return rc;
}

extern "C" {

// Sends nothing to the daemon; only the handle is tested.
int kvt1_check_reload(HCTE handle, int) { return handle ? 0 : KVT1_ERR_BADHANDLE; }

// size is both input and output and counts the terminator. For the text "1.2.3" a null text sets
// it to 6; a buffer of 5 then fails and one of 6 succeeds. Every call asks the daemon again.
int kvt1_check_dbversion(HCTE handle, char *text, int *size) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!size) return KVT1_ERR_INVALIDPARAMETER;
  deamon_packet_body_dbversion_t_ b;
  memset(&b, 0, sizeof b);
  int rc = pt2::exchange(H(handle), DEAMON_CMD_DBVERSION, 0, 0, nullptr, &b, sizeof b);
  if (rc != 0) return rc;
  int n = static_cast<int>(strnlen(b.text, sizeof b.text - 1));
  if (!text) {
    *size = n + 1;
    return 0;
  }
  // On this error *size keeps the caller's value, so the needed size has to be asked for with a
  // null text.
  if (*size <= n) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(text, b.text, static_cast<size_t>(n));
  text[n] = '\0';
  *size = n + 1;
  return 0;
}

// Answers from a list cached in the handle, which is fetched on first use for each kind. With null
// ids it reports only the count, so a caller can size its array and call again without a second
// request. A kind out of range counts as 0 entries.
int kvt1_get_info_list(HCTE handle, int kind, int *ids, int *count) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!count) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = H(handle);
  int32_t **cached = nullptr;
  int32_t *cached_count = nullptr;
  if (kind >= 0 && kind < kKinds) {
    cache_of(h, kind, cached, cached_count);
    if (!*cached) {
      std::unique_ptr<deamon_packet_body_info_list_t_> b(new deamon_packet_body_info_list_t_);
      memset(b.get(), 0, sizeof *b);
      int rc = pt2::exchange(h, DEAMON_CMD_INFO_LIST, 0, kDaemonKind[kind], nullptr, b.get(), sizeof *b);
      // Only a successful reply is cached; after a failed one the slot stays null and the next
      // call asks the daemon again.
      if (rc == 0) {
        int n = std::clamp(b->count, 0, DEAMON_INFO_LIST_MAX);
        // An empty list still gets a block of one element, because a non-null pointer is what
        // marks the kind as fetched.
        auto *block = static_cast<int32_t *>(MY_MALLOC(sizeof(int32_t) * static_cast<size_t>(n ? n : 1)));
        if (block) {
          memcpy(block, b->ids, sizeof(int32_t) * static_cast<size_t>(n));
          *cached = block;
          *cached_count = n;
        }
      }
    }
  }
  int c = cached && *cached ? *cached_count : 0;
  if (!ids) {
    *count = c;
    return 0;
  }
  // The capacity is tested before anything is copied, and *count is left as it was.
  if (*count < c) return KVT1_ERR_BUFFEROVERFLOW;
  // Reached with ids given when the kind is out of range or its list could not be fetched.
  if (!cached || !*cached) return KVT1_ERR_INTERNAL;
  memcpy(ids, *cached, sizeof(int32_t) * static_cast<size_t>(c));
  *count = c;
  return 0;
}

// The three texts are emptied first, so they are valid strings on every return after the parameter
// tests. The id travels as param1 and the daemon's kind number as param2.
int kvt1_get_info_detail(HCTE handle, int kind, int id, category_info_s *info) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!info) return KVT1_ERR_INVALIDPARAMETER;
  info->name[0] = info->description[0] = info->extra_info[0] = '\0';
  // No daemon kind to ask: answered like the embedded library does.
  if (kind < 0 || kind >= kKinds) return 0;
  std::unique_ptr<deamon_packet_body_info_detail_t_> b(new deamon_packet_body_info_detail_t_);
  memset(b.get(), 0, sizeof *b);
  int rc = pt2::exchange(H(handle), DEAMON_CMD_INFO_DETAIL, id, kDaemonKind[kind], nullptr, b.get(), sizeof *b);
  if (rc != 0) return rc;
  // Each text is limited by the caller's field as well as by the reply's slot, so a longer name or
  // description is cut and still terminated.
  pt2::copy_text(info->name, sizeof info->name, b->name, sizeof b->name, sizeof info->name - 1);
  pt2::copy_text(info->description, sizeof info->description, b->description, sizeof b->description,
                 sizeof info->description - 1);
  pt2::copy_text(info->extra_info, sizeof info->extra_info, b->extra_info, sizeof b->extra_info,
                 sizeof info->extra_info - 1);
  return 0;
}

// Turns the variable-size reply into rows and the rows into the caller's list. That list is
// released with kvt1_check_free_list_cat_versionset.
int kvt1_check_list_cat_versionset(HCTE handle, int flags, list_result_s **list) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  deamon_packet_body_dyn_body_t_ holder;
  int rc = dyn_exchange(H(handle), DEAMON_CMD_CAT_VERSIONSET_LIST, flags, &holder);
  if (rc != 0) return rc;
  // Success without a payload means there is nothing to list, and no list is built.
  if (!holder.payload) return KVT1_ERR_DATANOTFOUND;
  VersionSetRows rows;
  // The heading must go in before parsing if it is to be the first row.
  if (flags == 1) VersionSetUtil::set_versionset_header(rows);
  // The size includes the 8 head bytes, so a reply of size 108 has 100 payload bytes.
  rc = VersionSetUtil::dyn_cat_parse(holder.payload, holder.size - 8, rows);
  // Freed before the result is tested, so both outcomes release it. The rows hold strings of their
  // own and remain usable.
  free(holder.payload);
  if (rc != 0) return rc;
  return VersionSetUtil::dyn_cat_assign(rows, list);
}

// The handle is only checked for null; no request is sent.
int kvt1_check_free_list_cat_versionset(HCTE handle, list_result_s *list) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  return DynaCategoryUtil::dyn_cat_free(list);
}

// The download results in the first reply go back to the daemon unchanged with the completing
// request. A null handle is caught in two_step.
int kvt1_dbmng_download(HCTE handle, int option) {
  deamon_packet_body_download_t_ b;
  memset(&b, 0, sizeof b);
  return two_step(handle, DEAMON_CMD_DOWNLOAD, DEAMON_CMD_DOWNLOAD_COMPLETE, option, &b, sizeof b);
}

// Option 0 stands for a default set: 0x1F on a hybrid handle, 0xF otherwise, so only the 0x10 bit
// differs. On a handle that is not hybrid the two cache-clearing bits are taken out of any other
// option, except when it equals KVT1_OPT_DBMNG_UPDATE_ALL, which passes unchanged.
int kvt1_dbmng_update(HCTE handle, int option) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  // Relies on read_conf_file having reduced the setting to "1" or "0"; a handle from a check
  // session holds "0".
  bool hybrid = strcmp(H(handle)->HYBRID_ENABLE, "1") == 0;
  if (option == 0)
    option = hybrid ? 0x1F : 0xF;
  else if (option != KVT1_OPT_DBMNG_UPDATE_ALL && !hybrid)
    option &= ~(KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB | KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB);
  deamon_packet_body_update_t_ b;
  memset(&b, 0, sizeof b);
  // The second step is the reload, and it receives the per-database results of the update.
  return two_step(handle, DEAMON_CMD_UPDATE, DEAMON_CMD_RELOAD, option, &b, sizeof b);
}

// No body travels in either step; only the two parameters of the first reply are carried over.
int kvt1_dbmng_extra_download(HCTE handle, int flags) {
  return two_step(handle, DEAMON_CMD_EXTRA_DOWNLOAD, DEAMON_CMD_EXTRA_DOWNLOAD_COMPLETE, flags, nullptr, 0);
}

int kvt1_dbmng_keyword_download(HCTE handle, int flags) {
  return two_step(handle, DEAMON_CMD_KEYWORD_DOWNLOAD, DEAMON_CMD_KEYWORD_DOWNLOAD_COMPLETE, flags, nullptr, 0);
}

int kvt1_dbmng_open_usrdb(HCTE handle, int flags) { return simple_dbmng(handle, DEAMON_CMD_OPEN_USRDB, flags); }
int kvt1_dbmng_close_usrdb(HCTE handle, int flags) { return simple_dbmng(handle, DEAMON_CMD_CLOSE_USRDB, flags); }
int kvt1_dbmng_open_usrcategory(HCTE handle, int flags) {
  return simple_dbmng(handle, DEAMON_CMD_OPEN_USRCATEGORY, flags);
}
int kvt1_dbmng_close_usrcategory(HCTE handle, int flags) {
  return simple_dbmng(handle, DEAMON_CMD_CLOSE_USRCATEGORY, flags);
}

// The general value1 and value2 become the category and group of the entry. A URL longer than its
// slot is cut without an error, and the reply overwrites the local request, of which only the
// result code is used.
int kvt1_dbmng_add_usrdb(HCTE handle, int value1, int value2, char *url, int kind) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url) return KVT1_ERR_INVALIDPARAMETER;
  deamon_packet_body_usrdb_t_ b;
  init_body(&b);
  b.kind = kind;
  b.category_id = value1;
  b.group_id = value2;
  pt2::copy_text(b.url, sizeof b.url, url, strlen(url) + 1, sizeof b.url - 1);
  return pt2::exchange(H(handle), DEAMON_CMD_ADD_USRDB, 0, 0, &b, &b, sizeof b);
}

int kvt1_dbmng_add_usrcategory(HCTE handle, int flags, const char *file_type, const char *category_id,
                               const char *category_name, const char *description, const char *extra_info) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  // All five texts are required; a caller with nothing to say in one of them passes an empty
  // string.
  if (!file_type || !category_id || !category_name || !description || !extra_info) return KVT1_ERR_INVALIDPARAMETER;
  std::unique_ptr<deamon_packet_body_usrcategory_t_> b(new deamon_packet_body_usrcategory_t_);
  init_body(b.get());
  // Each text is cut to its slot less one byte, so every field arrives terminated.
  auto put = [](char *slot, size_t slot_size, const char *text) {
    pt2::copy_text(slot, slot_size, text, strlen(text) + 1, slot_size - 1);
  };
  put(b->file_type, sizeof b->file_type, file_type);
  put(b->category_id, sizeof b->category_id, category_id);
  put(b->category_name, sizeof b->category_name, category_name);
  put(b->description, sizeof b->description, description);
  put(b->extra_info, sizeof b->extra_info, extra_info);
  return pt2::exchange(H(handle), DEAMON_CMD_ADD_USRCATEGORY, flags, 0, b.get(), b.get(), sizeof *b);
}

// Uses the update command with a text body, but as a single request: no reload follows as in
// kvt1_dbmng_update, and the option is sent as given. A null domain goes out as an empty text.
int kvt1_dbmng_clear_cachedb(HCTE handle, int option, const char *domain) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  deamon_packet_body_extra_t_ request;
  init_body(&request);
  if (domain) pt2::copy_text(request.text, sizeof request.text, domain, strlen(domain) + 1, sizeof request.text - 1);
  deamon_packet_body_update_t_ reply;
  memset(&reply, 0, sizeof reply);
  return pt2::exchange(H(handle), DEAMON_CMD_UPDATE, option, 0, &request, &reply, sizeof reply);
}

// Sends the same command with an empty text and takes only the result code from the reply.
int kvt1_dbmng_stat_cachedb(HCTE handle, int option) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  deamon_packet_body_extra_t_ request;
  init_body(&request);
  return pt2::exchange(H(handle), DEAMON_CMD_UPDATE, option, 0, &request, nullptr, 0);
}

// The payload is a plain run of NUL-terminated names, so it is split here and not parsed as a
// version-set table, and there is no heading row. The list is released with
// kvt1_dbmng_free_del_old_mmap.
int kvt1_dbmng_del_old_mmap(HCTE handle, int flags, list_result_s **list) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  deamon_packet_body_dyn_body_t_ holder;
  int rc = dyn_exchange(H(handle), DEAMON_CMD_DEL_OLD_MMAP, flags, &holder);
  if (rc != 0) return rc;
  if (!holder.payload) return KVT1_ERR_DATANOTFOUND;
  VersionSetRows rows;
  pt2_split_names(holder.payload, holder.size - 8, rows);
  // The rows already own copies of the names, so the payload can go before the list is built.
  free(holder.payload);
  return VersionSetUtil::dyn_cat_assign(rows, list);
}

int kvt1_dbmng_free_del_old_mmap(HCTE handle, list_result_s *list) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  return DynaCategoryUtil::dyn_cat_free(list);
}

// Not offered by the client library: the daemon owns its trace log, its
// caches and its category version set.
int kvt1_init(const char *, const char *) { return KVT1_ERR_NOTIMPL; }
int kvt1_fini(void) { return KVT1_ERR_NOTIMPL; }
int kvt1_trace_log_rotate(void) { return KVT1_ERR_NOTIMPL; }
int kvt1_trace_log_set_level(int) { return KVT1_ERR_NOTIMPL; }
int kvt1_reserve_cat_versionset(const char *) { return KVT1_ERR_NOTIMPL; }
// The handle is not looked at: even a null one gets KVT1_ERR_NOTIMPL, not KVT1_ERR_BADHANDLE.
int kvt1_categorize_clear_cachedb(HCTE, int, const char *) { return KVT1_ERR_NOTIMPL; }

}  // extern "C"

// The same fixed answer for the version-3 cache calls; nothing is sent to the daemon.
int kvt1_check_url3_clear_cachedb(HCTE, int, const char *) { return KVT1_ERR_NOTIMPL; }
int kvt1_check_url3_stat_cachedb(HCTE, int) { return KVT1_ERR_NOTIMPL; }
