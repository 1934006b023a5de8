// Level 2: two machines (check sessions, database-management sessions),
// each a table of handlers by event and state. Both see every event, the
// check machine first. Handlers run on the event-loop thread; the work of
// a request runs as a job on a worker thread, which sends the reply.
#include "src/linux/kvt1d/L2_impl.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log/trace_log.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/categorise.h"
#include "src/linux/kvt1d/check_url.h"
#include "src/linux/kvt1d/dbmng.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/deamon_handle.h"
#include "src/linux/kvt1d/info.h"
#include "src/linux/kvt1d/tool_commands.h"
#include "src/linux/kvt1d/worker_threads.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_upload.h"

// The header spells these two codes as bare numbers, 0x10006 and 0x10002; a change of either
// constant in kvt1.h stops the build here instead of letting the two drift apart.
static_assert(L2_NO_SESSION_RESULT == KVT1_ERR_BADHANDLE, "no-session result");
static_assert(L2_NOT_SESSION_HOLDER_RESULT == KVT1_ERR_LOCKFAIL, "not-the-holder result");

std::atomic<int> L2_1Status{L2_S_NOT_STARTED};
int L2_2Status = L2_S_NOT_STARTED;
// Each set holds the descriptors with an open session of its kind. The count beside it is
// recomputed from the set's size after a change, and the handlers use a count of zero to decide
// that a machine goes back to idle.
std::set<int> g_check_fds;
int g_check_connection_count = 0;
std::set<int> g_dbmng_fds;
int g_dbmng_connection_count = 0;

namespace {

// Until MakeMatrixL2 has run, every cell is a null function pointer, so no event may be dispatched
// before it.
l2_handler_t_ L2_1Matrix[L2_EVENTS][L2_STATES];
l2_handler_t_ L2_2Matrix[L2_EVENTS][L2_STATES];

void set_status_L2_1(int s) {
  WriteLog(4, "set_status_L2", "L2_1 Status [%d] -> [%d]", L2_1Status.load(), s);
  L2_1Status = s;
}

void set_status_L2_2(int s) {
  WriteLog(4, "set_status_L2", "L2_2 Status [%d] -> [%d]", L2_2Status, s);
  L2_2Status = s;
}

// These two do nothing, and their addresses also serve as markers: is_null compares against them
// to find a request that neither machine served.
int L2_1_NULL(int, int, l2_event_t_ *) { return 0; }
int L2_2_NULL(int, int, l2_event_t_ *) { return 0; }

// Falls back to 0 when there is no record or header, so the telemetry call needs no check of its
// own.
int param1_of(void *event) {
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event);
  return e && e->header ? e->header->param1 : 0;
}

/* ---- Session jobs: a bare reply header, then the telemetry record ---- */

int session_reply(void *event, int result, const char *name) {
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event);
  // The reply goes out first, so the client does not wait for the telemetry write. The result of
  // the send is not looked at: the record is written either way.
  deamon_send_reply(e, result, 0, nullptr);
  telemetry_record::basic(name, param1_of(event), result).write();
  return 0;
}

int L2_1_E004_S1_byThread(int, int, void *e) { return session_reply(e, 0, "kvt1_check_begin"); }
int L2_1_E004_S2_byThread(int, int, void *e) { return session_reply(e, 0, "kvt1_check_begin"); }
int L2_1_E005_S2_byThread(int, int, void *e) { return session_reply(e, 0, "kvt1_check_end"); }
int L2_2_E010_S1_byThread(int, int, void *e) { return session_reply(e, 0, "kvt1_dbmng_begin"); }
// Sent for a begin while a live connection holds the session. The loop thread has already made
// that decision, so the job only reports it.
int L2_2_E010_S2_byThread(int, int, void *e) { return session_reply(e, KVT1_ERR_LOCKFAIL, "kvt1_dbmng_begin"); }
int L2_2_E011_S2_byThread(int, int, void *e) { return session_reply(e, 0, "kvt1_dbmng_end"); }

/* ---- Event 0: start ---- */

int L2_1_E000_S0(int, int, l2_event_t_ *) {
  set_status_L2_1(L2_S_IDLE);
  return 0;
}

int L2_2_E000_S0(int, int, l2_event_t_ *) {
  set_status_L2_2(L2_S_IDLE);
  return 0;
}

/* ---- Event 1: stop ---- */

int L2_1_E001_S1(int, int, l2_event_t_ *) {
  // The last upload runs here, before any download is cancelled.
  deamon_telemetry_stop();
  // No handler is registered for the stopped state, so later events land on null cells and a
  // request gets the failing reply of L2_reply_unserved.
  set_status_L2_1(L2_S_STOPPED);
  return 0;
}

int L2_1_E001_S2(int, int, l2_event_t_ *) {
  deamon_telemetry_stop();
  // Sessions still open are dropped at once; the close events of their connections, if they come
  // later, meet the stopped state and do nothing.
  g_check_fds.clear();
  g_check_connection_count = 0;
  set_status_L2_1(L2_S_STOPPED);
  return 0;
}

int L2_2_E001_S1(int, int, l2_event_t_ *) {
  set_status_L2_2(L2_S_STOPPED);
  return 0;
}

int L2_2_E001_S2(int, int, l2_event_t_ *) {
  set_status_L2_2(L2_S_STOPPED);
  CancelDownload(0, 0);
  g_dbmng_fds.clear();
  g_dbmng_connection_count = 0;
  return 0;
}

/* ---- Event 3: connection closed ---- */

int L2_1_E003_S1(int, int, l2_event_t_ *) { return 0; }

int L2_1_E003_S2(int, int fd, l2_event_t_ *) {
  // A connection without a check session changes nothing here. With sessions on 7 and 9, closing 5
  // leaves the count at 2, closing 7 leaves 1 and the state open, and closing 9 brings it to 0 and
  // the state to idle.
  remove_check_connection(fd);
  if (g_check_connection_count == 0) set_status_L2_1(L2_S_IDLE);
  return 0;
}

int L2_2_E003_S1(int, int, l2_event_t_ *) { return 0; }

int L2_2_E003_S2(int, int fd, l2_event_t_ *) {
  remove_dbmng_connection(fd);
  // Connections that do not hold the session also pass through here when they close. The count
  // then stays at 1, so the holder's session and its downloads go on.
  if (g_dbmng_connection_count == 0) {
    set_status_L2_2(L2_S_IDLE);
    CancelDownload(0, 0);
  }
  return 0;
}

/* ---- Check sessions ---- */

void add_check_connection(int fd) {
  // A set keeps one entry per descriptor, so a connection that begins twice still counts once and
  // a single end removes it.
  g_check_fds.insert(fd);
  g_check_connection_count = static_cast<int>(g_check_fds.size());
  WriteLog(4, "add_check_connection", "add check_connection_count = [%d]", g_check_connection_count);
  WriteLog(4, "add_check_connection", "Starting CHECK session fd = %d", fd);
}

int L2_1_E004_S1(int, int fd, l2_event_t_ *e) {
  // The job takes over the record's header and body, so from here on the handler uses only fd.
  worker_thread_exec(e, L2_1_E004_S1_byThread);
  add_check_connection(fd);
  set_status_L2_1(L2_S_OPEN);
  return 0;
}

int L2_1_E004_S2(int, int fd, l2_event_t_ *e) {
  worker_thread_exec(e, L2_1_E004_S2_byThread);
  add_check_connection(fd);
  return 0;
}

int L2_1_E005_S2(int, int fd, l2_event_t_ *e) {
  worker_thread_exec(e, L2_1_E005_S2_byThread);
  // A connection that ends without having begun still gets result 0, but the erase finds nothing
  // and the other sessions stay open.
  remove_check_connection(fd);
  if (g_check_connection_count == 0) set_status_L2_1(L2_S_IDLE);
  return 0;
}

/* Check requests are served on every connection while any check session
 * is open. */
template <l2_job_t_ Job>
int L2_1_request(int, int, l2_event_t_ *e) {
  // The job is a template argument, so each command gets a handler of the plain function-pointer
  // type that the table stores.
  worker_thread_exec(e, Job);
  return 0;
}

/* ---- Database-management sessions ---- */

int L2_2_E010_S1(int, int fd, l2_event_t_ *e) {
  worker_thread_exec(e, L2_2_E010_S1_byThread);
  WriteLog(4, "L2_2_E010_S1", "Starting DBMNG session fd = %d", fd);
  g_dbmng_fds.insert(fd);
  g_dbmng_connection_count = static_cast<int>(g_dbmng_fds.size());
  WriteLog(4, "L2_2_E010_S1", "add dbmng_connection_count = [%d]", g_dbmng_connection_count);
  set_status_L2_2(L2_S_OPEN);
  return 0;
}

/* The holder's peer has closed and nothing it sent is left unread. */
bool dbmng_peer_gone(int fd) {
  char b;
  // MSG_PEEK leaves the byte for the real reader and MSG_DONTWAIT keeps the event loop from
  // blocking. Only 0 means an orderly close; 1 (data waiting) and -1 (nothing yet, or an error)
  // both count as still there.
  return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int L2_2_E010_S2(int event_code, int fd, l2_event_t_ *e) {
  // The holder's close and this begin come from different connection
  // loops and may reach level 2 in either order: a holder already gone
  // ends its session here, as its close would, and this one begins.
  std::vector<int> gone;
  // The descriptors are collected first because the close handler erases from this same set, which
  // would invalidate the loop's iterator.
  for (int held : g_dbmng_fds)
    if (dbmng_peer_gone(held)) gone.push_back(held);
  for (int held : gone) {
    WriteLog(4, "L2_2_E010_S2", "DBMNG session of fd = %d ends: its peer has closed", held);
    // The normal close path is used so that the state returns to idle and the downloads are
    // cancelled. If 7 was the holder and 9 takes over, the later close event of 7 finds it gone
    // from the set and leaves the session of 9 alone.
    L2_2_E003_S2(L2_EV_CLOSED, held, nullptr);
  }
  // Only this path and the idle state lead to L2_2_E010_S1, which is what keeps the session to a
  // single holder. The holder itself, asking a second time, is refused like anyone else.
  if (g_dbmng_connection_count == 0) return L2_2_E010_S1(event_code, fd, e);
  worker_thread_exec(e, L2_2_E010_S2_byThread);
  WriteLog(2, "L2_2_E010_S2", "Another DBMNG session has started");
  return 0;
}

bool holds_dbmng_session(int fd) { return g_dbmng_fds.count(fd) != 0; }

/* The management session belongs to one connection: a request from any
 * other one could change or cancel what the holder is doing. */
bool refuse_unless_holder(const char *function, int fd, l2_event_t_ *e) {
  if (holds_dbmng_session(fd)) return false;
  WriteLog(2, function, "Refused DBMNG request command = %d from fd = %d , the session is held by another connection",
           e ? e->event_code : -1, fd);
  // The refusal is itself the request's one reply, so a caller that gets true must return without
  // queueing a job or running a handler.
  deamon_send_reply(e, KVT1_ERR_LOCKFAIL, 0, nullptr);
  return true;
}

int L2_2_E011_S2(int event_code, int fd, l2_event_t_ *e) {
  if (refuse_unless_holder("L2_2_E011_S2", fd, e)) return 0;
  worker_thread_exec(e, L2_2_E011_S2_byThread);
  // Comes after the holder check, so the descriptor is in the set and the count drops to 0. Unlike
  // the close handler, an orderly end does not call CancelDownload.
  remove_dbmng_connection(fd);
  if (g_dbmng_connection_count == 0) set_status_L2_2(L2_S_IDLE);
  (void)event_code;
  sc_engine_make_clear(g_deamon_handle, -1);
  return 0;
}

template <l2_job_t_ Job>
int L2_2_request(int, int fd, l2_event_t_ *e) {
  if (refuse_unless_holder("L2_2Matrix", fd, e)) return 0;
  worker_thread_exec(e, Job);
  return 0;
}

/* The same check for the requests that run on the event-loop thread. */
template <l2_handler_t_ Handler>
int L2_2_loop_request(int event_code, int fd, l2_event_t_ *e) {
  if (refuse_unless_holder("L2_2Matrix", fd, e)) return 0;
  // Runs before ActionEventL2 returns, so the time the handler takes delays the events behind it.
  return Handler(event_code, fd, e);
}

bool is_null(l2_handler_t_ h) { return h == L2_1_NULL || h == L2_2_NULL; }

/* The requests of check sessions that state 2 only hands to a job. */
struct check_job_row_t_ {
  int command;
  l2_handler_t_ handler;
  l2_job_t_ job;
};
// Each row names the same job twice, once inside the table handler and once bare, so a request
// runs the same function whether it comes through level 2 or is started by a connection loop.
const check_job_row_t_ kCheckJobs[] = {
    {DEAMON_CMD_DBVERSION, L2_1_request<L2_1_E006_S2_byThread>, L2_1_E006_S2_byThread},
    {DEAMON_CMD_CHECK_URL, L2_1_request<L2_1_E007_S2_byThread>, L2_1_E007_S2_byThread},
    {DEAMON_CMD_INFO_LIST, L2_1_request<L2_1_E008_S2_byThread>, L2_1_E008_S2_byThread},
    {DEAMON_CMD_INFO_DETAIL, L2_1_request<L2_1_E009_S2_byThread>, L2_1_E009_S2_byThread},
    {DEAMON_CMD_CAT_VERSIONSET_LIST, L2_1_request<L2_1_E026_S2_byThread>, L2_1_E026_S2_byThread},
    {DEAMON_CMD_CATEGORIZE, L2_1_request<L2_1_E030_S2_byThread>, L2_1_E030_S2_byThread},
};

// Stays null for commands without a row in kCheckJobs, which is how L2_1_check_job tells callers
// to go through level 2.
l2_job_t_ g_check_jobs[L2_EVENTS];

}  // namespace

// Sets every cell to a null handler, then overwrites those that serve something, so a pair of
// event and state not named below is ignored. It must run before the start event, which has a
// handler only in the not-started state; a second start therefore does nothing.
int MakeMatrixL2(void) {
  for (int e = 0; e < L2_EVENTS; ++e)
    for (int s = 0; s < L2_STATES; ++s) {
      L2_1Matrix[e][s] = L2_1_NULL;
      L2_2Matrix[e][s] = L2_2_NULL;
    }

  L2_1Matrix[L2_EV_START][L2_S_NOT_STARTED] = L2_1_E000_S0;
  L2_1Matrix[L2_EV_STOP][L2_S_IDLE] = L2_1_E001_S1;
  L2_1Matrix[L2_EV_STOP][L2_S_OPEN] = L2_1_E001_S2;
  L2_1Matrix[L2_EV_CLOSED][L2_S_IDLE] = L2_1_E003_S1;
  L2_1Matrix[L2_EV_CLOSED][L2_S_OPEN] = L2_1_E003_S2;
  L2_1Matrix[DEAMON_CMD_CHECK_BEGIN][L2_S_IDLE] = L2_1_E004_S1;
  L2_1Matrix[DEAMON_CMD_CHECK_BEGIN][L2_S_OPEN] = L2_1_E004_S2;
  L2_1Matrix[DEAMON_CMD_CHECK_END][L2_S_OPEN] = L2_1_E005_S2;
  for (const check_job_row_t_ &r : kCheckJobs) {
    L2_1Matrix[r.command][L2_S_OPEN] = r.handler;
    g_check_jobs[r.command] = r.job;
  }
  // Tool commands go to level 3 directly instead of to a job, so they have no entry in
  // g_check_jobs.
  L2_1Matrix[DEAMON_CMD_TOOL][L2_S_OPEN] = ActionEventL3;

  L2_2Matrix[L2_EV_START][L2_S_NOT_STARTED] = L2_2_E000_S0;
  L2_2Matrix[L2_EV_STOP][L2_S_IDLE] = L2_2_E001_S1;
  L2_2Matrix[L2_EV_STOP][L2_S_OPEN] = L2_2_E001_S2;
  L2_2Matrix[L2_EV_CLOSED][L2_S_IDLE] = L2_2_E003_S1;
  L2_2Matrix[L2_EV_CLOSED][L2_S_OPEN] = L2_2_E003_S2;
  L2_2Matrix[DEAMON_CMD_DBMNG_BEGIN][L2_S_IDLE] = L2_2_E010_S1;
  L2_2Matrix[DEAMON_CMD_DBMNG_BEGIN][L2_S_OPEN] = L2_2_E010_S2;
  L2_2Matrix[DEAMON_CMD_DBMNG_END][L2_S_OPEN] = L2_2_E011_S2;
  L2_2Matrix[DEAMON_CMD_UPDATE][L2_S_OPEN] = L2_2_request<L2_2_E012_S2_byThread>;
  // The entries made with L2_2_loop_request run their handler on this thread; those with
  // L2_2_request only queue a job.
  L2_2Matrix[DEAMON_CMD_RELOAD][L2_S_OPEN] = L2_2_loop_request<L2_2_E013_S2>;
  L2_2Matrix[DEAMON_CMD_DOWNLOAD][L2_S_OPEN] = L2_2_request<L2_2_E014_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_DOWNLOAD_COMPLETE][L2_S_OPEN] = L2_2_loop_request<L2_2_E015_S2>;
  L2_2Matrix[DEAMON_CMD_OPEN_USRDB][L2_S_OPEN] = L2_2_request<L2_2_E016_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_CLOSE_USRDB][L2_S_OPEN] = L2_2_request<L2_2_E017_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_ADD_USRDB][L2_S_OPEN] = L2_2_request<L2_2_E018_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_EXTRA_DOWNLOAD][L2_S_OPEN] = L2_2_request<L2_2_E022_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_EXTRA_DOWNLOAD_COMPLETE][L2_S_OPEN] = L2_2_loop_request<L2_2_E023_S2>;
  L2_2Matrix[DEAMON_CMD_KEYWORD_DOWNLOAD][L2_S_OPEN] = L2_2_request<L2_2_E024_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_KEYWORD_DOWNLOAD_COMPLETE][L2_S_OPEN] = L2_2_loop_request<L2_2_E025_S2>;
  L2_2Matrix[DEAMON_CMD_OPEN_USRCATEGORY][L2_S_OPEN] = L2_2_request<L2_2_E027_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_CLOSE_USRCATEGORY][L2_S_OPEN] = L2_2_request<L2_2_E028_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_ADD_USRCATEGORY][L2_S_OPEN] = L2_2_request<L2_2_E029_S2_byThread>;
  L2_2Matrix[DEAMON_CMD_DEL_OLD_MMAP][L2_S_OPEN] = L2_2_request<L2_2_E031_S2_byThread>;

  L2_1Status = L2_S_NOT_STARTED;
  L2_2Status = L2_S_NOT_STARTED;
  g_check_connection_count = 0;
  g_dbmng_connection_count = 0;
  // The download count and the cancel flag are shared with the worker threads, so they are touched
  // only under this lock, here as in CancelDownload.
  worker_threads_lock();
  g_download_thread_count = 0;
  g_download_cancel = 0;
  worker_threads_unlock();
  return 0;
}

int ReleaseMatrixL2(void) { return 0; }

// The range check keeps the index inside the 32 entries: -1 and 32 both give null.
l2_job_t_ L2_1_check_job(int command) { return command >= 0 && command < L2_EVENTS ? g_check_jobs[command] : nullptr; }

int L2_1_check_is_local(const l2_event_t_ *e) {
  // Without a header nothing can be judged, so the request is treated as one that may wait.
  if (!e || !e->header) return 0;
  switch (e->event_code) {
    // A param2 of 1 gives 1 whatever param1 holds. Otherwise both bits must be set to give 0:
    // param1 0x3000000 gives 0, while 0x1000000, with one of the two, gives 1.
    case DEAMON_CMD_CHECK_URL:
      // Version 3 with both hybrid bits asks the cloud; version 2 never.
      return e->header->param2 == 1 || (e->header->param1 & 0x3000000) != 0x3000000;
    case DEAMON_CMD_CATEGORIZE: {
      // The hybrid switch is the body's first option word.
      if (!e->body) return 1;
      int32_t option1;
      // The body is a plain byte buffer with no promised alignment for an int32_t, so the word is
      // copied out instead of read through a cast pointer.
      memcpy(&option1, e->body + offsetof(deamon_packet_body_categorize_t_, option1), sizeof option1);
      // An option word of 0x1000 gives 0, and 0x0fff gives 1.
      return (option1 & 0x1000) == 0;
    }
    default: return 1;
  }
}

int ActionEventL2(int event_code, int fd, l2_event_t_ *event) {
  if (event_code < 0 || event_code >= L2_EVENTS) return 0;
  WriteLog(4, "ActionEventL2", "Call L2_1Matrix[%d][%d]", event_code, L2_1Status.load());
  // The cell is read once and kept, because the handler may change the state. After the last check
  // end the state is idle, where that command's cell is null; looking it up again would make a
  // served request seem unserved and send a second reply.
  l2_handler_t_ h1 = L2_1Matrix[event_code][L2_1Status];
  h1(event_code, fd, event);
  WriteLog(4, "ActionEventL2", "Call L2_2Matrix[%d][%d]", event_code, L2_2Status);
  // The second machine is consulted even when the first has served the event. A request command
  // has handlers in only one of the two tables, so no request is answered twice.
  l2_handler_t_ h2 = L2_2Matrix[event_code][L2_2Status];
  h2(event_code, fd, event);
  // A client waits for one reply per request: a request that no open
  // session serves is answered here, not dropped. Level 1 has already
  // taken its body off the stream.
  if (event && event_code >= static_cast<int>(DEAMON_COMMAND_FIRST) && is_null(h1) && is_null(h2))
    L2_reply_unserved(event);
  return 0;
}

void L2_reply_unserved(l2_event_t_ *event) {
  const int code = event->event_code;
  // Commands 20 and 21 are unused: no session would ever serve them.
  const int result = (code == 20 || code == 21) ? KVT1_ERR_NOTIMPL : KVT1_ERR_BADHANDLE;
  WriteLog(2, "ActionEventL2", "No session serves command = %d , fd = %d , result = 0x%x", code, event->event_fd,
           result);
  deamon_send_reply(event, result, 0, nullptr);
}

int MakeL2StatusText(char *dst, int len) {
  if (!dst || len <= 0) return 0;
  // append finds its place with strlen, so the buffer has to start as an empty string.
  memset(dst, 0, static_cast<size_t>(len));
  char buf[1024];
  auto append = [&](void) {
    size_t used = strlen(dst);
    // Text that does not fit is cut, with room kept for the terminator. With len 20 and 15
    // characters used, at most 4 more are added; with 19 used, 20 < 20 fails and nothing is.
    if (used + 1 < static_cast<size_t>(len)) strncat(dst, buf, static_cast<size_t>(len) - used - 1);
  };
  snprintf(buf, sizeof buf, "L2_1Status=%d\nL2_2Status=%d\n", L2_1Status.load(), L2_2Status);
  append();
  snprintf(buf, sizeof buf, "check_connection_count=%d\n", g_check_connection_count);
  append();
  snprintf(buf, sizeof buf, "dbmng_connection_count=%d\n", g_dbmng_connection_count);
  append();
  return 0;
}

int CancelDownload(int, int) {
  worker_threads_lock();
  // The flag is raised only while a download thread is counted, so a call with none running leaves
  // no cancel request behind.
  if (g_download_thread_count > 0) g_download_cancel = 1;
  worker_threads_unlock();
  // The engines are told whatever the count was, and after the unlock, so their code does not run
  // with the worker lock held.
  fc_engine_cancel_download();
  sc_engine_cancel_download();
  return 0;
}

void remove_check_connection(int fd) {
  // The callers need not know whether fd has a session: an unknown one leaves count and log
  // untouched.
  if (g_check_fds.erase(fd) == 0) return;
  g_check_connection_count = static_cast<int>(g_check_fds.size());
  WriteLog(4, "remove_check_connection", "removed check_connection_count = [%d]", g_check_connection_count);
}

void remove_dbmng_connection(int fd) {
  if (g_dbmng_fds.erase(fd) == 0) return;
  g_dbmng_connection_count = static_cast<int>(g_dbmng_fds.size());
  WriteLog(4, "remove_dbmng_connection", "removed dbmng_connection_count = [%d]", g_dbmng_connection_count);
}
