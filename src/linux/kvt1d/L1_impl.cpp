// Level 1: the daemon's life cycle as one table of handlers by event and
// state. The connections, their input, the listener and the epoll wait are
// in the other L1_*.cpp files.
#include "src/linux/kvt1d/L1_impl.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cloud/cloud_settings.h"
#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "common/signature.h"
#include "common/tools.h"
#include "common/version_strings.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "engines/extra_download.h"
#include "engines/keyword_download.h"
#include "engines/sc_engine.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/L2_impl.h"
#include "src/linux/kvt1d/deamon_conf.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/engine_start.h"
#include "src/linux/kvt1d/start_report.h"
#include "src/linux/kvt1d/worker_threads.h"

// Runs the daemon's life as a chain of small steps: ActionEventL1 looks up the cell for an event
// and the current L1Status, and the handler there does its work, moves the state on and posts the
// event for the next step. A good start passes through L1E001_S0, L1E002_S1, L1E003_S2 and
// L1E004_S3, after which client and wake-up events are passed to level 2 or to the connection
// loops. A stop from a state after the first goes to STOPPING, and L1E009_S6 then tears down the
// engines and frees the handle. MakeMatrixL1 has to run before the first event, as it fills the
// table, opens the epoll set and resets the globals below.
int L1Status = L1_S_INITIAL;
handle_t_ *g_deamon_handle = nullptr;
int g_server_fd = -1;
int g_epoll_fd = -1;
int g_internal_fds[2] = {-1, -1};
std::set<int> g_client_fds;
int g_client_fd_count = 0;
long g_ulimit_n = 0;
// Once the client count is above this, l1_accept_clients takes privileged peers only. L1E001_S0
// derives it from g_ulimit_n.
long g_ulimit_n_check = 0;
int g_l1_start_failed = 0;

namespace {

typedef int (*l1_handler_t_)(int, int);

// Cells are null pointers until MakeMatrixL1 fills them, and ActionEventL1 calls a cell without
// testing it. Event codes begin at 1, so row 0 keeps the default handler.
l1_handler_t_ L1Matrix[L1_EVENTS][L1_STATES];

void set_status_L1(int status) {
  WriteLog(4, "set_status_L1", "L1 Status [%d] -> [%d]", L1Status, status);
  L1Status = status;
}

}  // namespace

/* ---- Matrix ---- */

int MakeMatrixL1(void) {
  // A failure returns -1 without undoing the earlier steps: what was opened stays in the globals,
  // and ReleaseMatrixL1 closes the epoll descriptor from there.
  static const char *fn = "MakeMatrixL1";
  g_deamon_handle = nullptr;
  L1Status = 0;
  g_server_fd = -1;
  g_epoll_fd = -1;
  g_internal_fds[0] = g_internal_fds[1] = -1;
  g_client_fds.clear();
  g_client_fd_count = 0;
  g_l1_start_failed = 0;

  // With L1_NULL as the default, an event that a state does not expect is logged and returns 0
  // instead of calling a null pointer.
  for (auto &row : L1Matrix)
    for (auto &cell : row) cell = L1_NULL;
  L1Matrix[L1_EV_START][L1_S_INITIAL] = L1E001_S0;
  L1Matrix[L1_EV_READ_ENGINE_CONF][L1_S_CONFIGURED] = L1E002_S1;
  L1Matrix[L1_EV_LISTEN][L1_S_ENGINES_CONFIGURED] = L1E003_S2;
  L1Matrix[L1_EV_BEGIN][L1_S_LISTENING] = L1E004_S3;
  L1Matrix[L1_EV_ACCEPTED][L1_S_RUNNING] = L1E005_S4;
  L1Matrix[L1_EV_ACCEPTED][L1_S_RUNNING_CLIENTS] = L1E005_S5;
  L1Matrix[L1_EV_CLOSED][L1_S_RUNNING] = L1E006_S5;
  L1Matrix[L1_EV_CLOSED][L1_S_RUNNING_CLIENTS] = L1E006_S5;
  L1Matrix[L1_EV_CLOSED][L1_S_STOPPING] = L1E006_S6;
  // RUNNING needs a read handler although it has no clients, because the internal socket pair can
  // become readable at any time.
  L1Matrix[L1_EV_READABLE][L1_S_RUNNING] = L1E007_S5;
  L1Matrix[L1_EV_READABLE][L1_S_RUNNING_CLIENTS] = L1E007_S5;
  L1Matrix[L1_EV_READABLE][L1_S_STOPPING] = L1E007_S6;
  // STOPPING and ENDED get no stop handler, so a second stop lands in L1_NULL and cannot repeat
  // the teardown.
  for (int e : {L1_EV_STOP, L1_EV_STOP_AGAIN}) {
    L1Matrix[e][L1_S_CONFIGURED] = L1E008_S1;
    L1Matrix[e][L1_S_ENGINES_CONFIGURED] = L1E008_S2;
    L1Matrix[e][L1_S_LISTENING] = L1E008_S3;
    L1Matrix[e][L1_S_RUNNING] = L1E008_S4;
    L1Matrix[e][L1_S_RUNNING_CLIENTS] = L1E008_S5;
  }
  L1Matrix[L1_EV_FINISH][L1_S_STOPPING] = L1E009_S6;

  const bool events = l1_loop_init();
  g_epoll_fd = events ? epoll_create1(EPOLL_CLOEXEC) : -1;
  if (g_epoll_fd < 0) {
    // When l1_loop_init fails, epoll_create1 is not called and errno says nothing about the cause,
    // so ENOMEM is logged in its place.
    int err = events ? errno : ENOMEM;
    WriteLog(1, fn, "Failed  epoll_create . errno = %d , strerror = %s", err, strerror(err));
    return -1;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_internal_fds) != 0) {
    // Copied at once, because later library calls may overwrite errno before it is logged.
    int err = errno;
    WriteLog(1, fn, "Failed create socketpair . errno = %d , strerror = %s", err, strerror(err));
    return -1;
  }
  WriteLog(4, fn, "g_internal_fds[0] = %d", g_internal_fds[0]);
  WriteLog(4, fn, "g_internal_fds[1] = %d", g_internal_fds[1]);
  // Level-triggered, as EPOLLET is not set: bytes left unread in the pair make the next wait
  // return again, so the readers have to drain it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = g_internal_fds[0];
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, g_internal_fds[0], &ev) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD [%d] . errno = %d , strerror = %s", g_internal_fds[0], err,
             strerror(err));
    return -1;
  }
  // The hooks are in place before L1E001_S0 calls worker_threads_init, so the pool never starts
  // without them.
  worker_threads_room_hook = l1_worker_room;
  worker_threads_job_done_hook = l1_worker_job_done;
  worker_threads_pause_hook = [](bool pausing) { pausing ? l1_queries_pause() : l1_queries_resume(); };
  return 0;
}

int ReleaseMatrixL1(void) {
  if (g_epoll_fd >= 0) close(g_epoll_fd);
  g_epoll_fd = -1;
  CloseInternalEventFds();
  l1_loop_release();
  return 0;
}

// The state is read before the handler runs, since the handler may change it. For example,
// L1_EV_LISTEN (3) in state 2 calls cell [3][2], which is L1E003_S2. An event or state out of
// range returns 0, as a successful handler does, so the result does not show whether anything ran.
int ActionEventL1(int event, int fd) {
  if (event < 0 || event >= L1_EVENTS || L1Status < 0 || L1Status >= L1_STATES) return 0;
  WriteLog(4, "ActionEventL1", "Call L1Matrix[%d][%d]", event, L1Status);
  l1_handler_t_ h = L1Matrix[event][L1Status];
  // An accepted socket nobody takes any more is closed, not leaked.
  if (h == L1_NULL && event == L1_EV_ACCEPTED && fd >= 0 && !l1_conn_of(fd)) close(fd);
  return h(event, fd);
}

// The text is cut to fit and stays terminated: each append may use len minus what is there minus
// one for the terminator. With len 16, "L1Status=5" and its newline take 11 bytes, so 4 bytes of
// the second line follow. A null dst or a len of 0 or less writes nothing.
int MakeL1StatusText(char *dst, int len) {
  if (!dst || len <= 0) return 0;
  memset(dst, 0, static_cast<size_t>(len));
  char line[1024];
  snprintf(line, sizeof line, "L1Status=%d\n", L1Status);
  strncat(dst, line, static_cast<size_t>(len) - strlen(dst) - 1);
  snprintf(line, sizeof line, "connection_count=%d\n", static_cast<int>(g_client_fds.size()));
  strncat(dst, line, static_cast<size_t>(len) - strlen(dst) - 1);
  return 0;
}

/* ---- Handlers ---- */

int L1_NULL(int event, int) {
  WriteLog(2, "L1_NULL", "!!!!!===== L1_NULL , event_code = [%d] , L1Status = [%d] =====!!!!!", event, L1Status);
  return 0;
}

// Failures here go straight to ENDED instead of posting a stop, because the INITIAL state has no
// stop handler and no engine has been initialised yet.
int L1E001_S0(int, int) {
  static const char *fn = "L1E001_S0";
  handle_t_ *h = create_handle();
  if (!h) {
    WriteLog(0, fn, "Fail create_handle ABORT");
    g_l1_start_failed = 1;
    set_status_L1(L1_S_ENDED);
    return -1;
  }
  g_deamon_handle = h;
  const char *conf = GetParamStr(1);
  snprintf(h->conf_path, sizeof h->conf_path, "%s", conf ? conf : "");
  start_report_step_conf_file(h->conf_path, "kvt1.conf", false);

  // Usable only before the pool and the engines are initialised: it skips STOPPING, so L1E009_S6
  // and its uninit calls never run after it.
  auto fail = [&](const char *message) {
    WriteLog(0, fn, "%s", message);
    free_handle(g_deamon_handle);
    g_deamon_handle = nullptr;
    g_l1_start_failed = 1;
    set_status_L1(L1_S_ENDED);
    return -1;
  };

  int r = read_deamon_conf_file(h);
  // Applied whatever the result, so the failure reaches the configured file.
  trace_log_set_max(deamon_conf_trace_log_max());
  trace_log_set_level(deamon_conf_trace_log_level());
  trace_log_set_path(g_deamon_conf.TRACE_LOG_PATH);
  if (r != 0) return fail("Fail read_deamon_conf_file ABORT");
  if (kv_config_number(h->URLDB_ENABLE) == 0 && kv_config_number(h->IPDB_ENABLE) == 0)
    return fail("Fail read_deamon_conf_file ABORT. Both urldb and ipdb are disable.");
  service_log_set_max(static_cast<int>(kv_config_number(g_deamon_conf.SERVICE_LOG_MAX)));
  service_log_set_path(g_deamon_conf.SERVICE_LOG_PATH);
  start_report_step_conf_file(h->conf_path, "properties.conf", true);
  if (read_deamon_property_file(h) != 0) return fail("Fail read_deamon_property_file ABORT");

  g_ulimit_n = sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when there is no fixed limit or the query fails; 4096 is then assumed, with
  // the same 256 descriptors held back.
  if (g_ulimit_n < 0) {
    g_ulimit_n = 4096;
    g_ulimit_n_check = 3840;
  } else {
    // 256 descriptors are held back from clients, but the threshold never falls below 256. A limit
    // of 1024 gives 768; a limit of 300 would give 44 and is raised to 256.
    g_ulimit_n_check = g_ulimit_n - 256 < 256 ? 256 : g_ulimit_n - 256;
  }

  deamon_telemetry_start();

  download_initialize();

  long threads = kv_config_number(g_deamon_property.WORKER_THREAD_COUNT);
  // A configured count of 4 or less, including 0, becomes 32, while 5 is kept as it is.
  if (threads <= 4) threads = 32;
  long queue = kv_config_number(g_deamon_property.WORKER_THREAD_QUEUE_MAX);
  // The queue is never shorter than the client threshold. With a threshold of 768, a setting of
  // 500 becomes 1024 and a setting of 800 stays.
  if (queue < g_ulimit_n_check) queue = g_ulimit_n_check + 256;
  // long is wider than int on 64-bit Linux, so the value is capped before the cast below.
  if (queue > INT_MAX) queue = INT_MAX;
  worker_threads_init(static_cast<int>(threads), static_cast<int>(queue));

  WriteLog(3, "init_engines", "SDK Signature = [%s]", signature_kvt1());
  // A failed engine init is logged and the start goes on, unlike a failed configuration read in
  // L1E002_S1, which stops the daemon.
  if ((r = fc_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed fc_engine_init ... [%d]", r);
  if ((r = fc_engine_init_ipdb(0)) != 0) WriteLog(2, "init_engines", "Failed fc_engine_init_ipdb ... [%d]", r);
  if ((r = sc_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed sc_engine_init ... [%d]", r);
  // Only the first character counts: anything but '1' leaves the cache engines and the cloud
  // connection uninitialised. The cloud side gets the handle before its connection is set up.
  if (g_deamon_conf.HYBRID_ENABLE[0] == '1') {
    if ((r = cache_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed cache_engine_init ... [%d]", r);
    if ((r = cache_engine_ipdb_init(0)) != 0) WriteLog(2, "init_engines", "Failed cache_engine_ipdb_init ... [%d]", r);
    CloudMatching::set_conf_handle(g_deamon_handle);
    CloudMatching::init_connection();
  } else {
    WriteLog(3, "init_engines", "Hybrid mode disabled.");
  }
  if ((r = extra_download_init(0)) != 0) WriteLog(2, "init_engines", "Failed extra_download_init ... [%d]", r);
  if ((r = keyword_download_init(0)) != 0) WriteLog(2, "init_engines", "Failed keyword_download_init ... [%d]", r);
  fc_engine_set_enabled_db(h, 0);
  sc_engine_set_enabled_db(h, 0);

  WriteLog(4, fn, "SDK Version and Revision = %s", version_get_sdk_and_revision());
  // The state changes before the event is posted, because L1_EV_READ_ENGINE_CONF has a handler
  // only in CONFIGURED. The later start steps keep the same order.
  set_status_L1(L1_S_CONFIGURED);
  PostEvent(L1_EV_READ_ENGINE_CONF, -1);
  const char *verify = getenv("KVT1_TLS_VERIFYCERT_ENABLE");
  WriteLog(4, fn, "KVT1_TLS_VERIFYCERT_ENABLE = %s", verify ? verify : "(null)");
  WriteLog(3, fn, "sysconf(_SC_OPEN_MAX) = %d", static_cast<int>(g_ulimit_n));
  return 0;
}

// Each reader hands back a block that is stored on the handle. On failure the state stays
// CONFIGURED and a stop is posted, so L1E008_S1 and then L1E009_S6 clean up, with the blocks read
// so far still on the handle.
int L1E002_S1(int, int) {
  static const char *fn = "L1E002_S1";
  handle_t_ *h = g_deamon_handle;
  void *block = nullptr;
  int r;
  // r is captured by reference, so the log shows the result of the read that has just failed.
  auto failed = [&](const char *what) {
    WriteLog(1, fn, "Failed %s. ret = %d", what, r);
    g_l1_start_failed = 1;
    PostEvent(L1_EV_STOP, -1);
    return -1;
  };
  start_report_step_conf_file(h->conf_path, "kvt1.conf", false);
  if ((r = fc_engine_read_conf_file(h, &block)) != 0) return failed("fc_engine_read_conf_file");
  h->fc_conf = static_cast<fc_engine_conf_t_ *>(block);
  // Has to follow the assignment above, since the place is read from the block just stored.
  deamon_telemetry_set_place(h->fc_conf->FC_PLACE);
  block = nullptr;
  if ((r = sc_engine_read_conf_file(h, &block)) != 0) return failed("sc_engine_read_conf_file");
  h->sc_conf = static_cast<sc_engine_conf_t_ *>(block);
  // This reader is given the fc block instead of null, and what it leaves in block is not stored.
  block = h->fc_conf;
  if ((r = cache_engine_read_conf_file(h, &block)) != 0) return failed("cache_engine_read_conf_file");
  // The cached id lists are the client library's; the daemon keeps none.
  auto release = [](auto *&p) {
    // p is a reference to the handle's own field, so the field itself becomes null. The matching
    // count is zeroed next to each call, so no count outlives its list.
    if (p) {
      MY_FREE(p);
      p = nullptr;
    }
  };
  release(h->category_ids);
  h->category_id_count = 0;
  release(h->reputation_ids);
  h->reputation_id_count = 0;
  for (int i = 0; i < 5; ++i) {
    release(h->iab_category_ids[i]);
    h->iab_category_id_count[i] = 0;
  }
  release(h->age_rating_ids);
  h->age_rating_id_count = 0;
  release(h->category_group_ids);
  h->category_group_id_count = 0;
  block = nullptr;
  if ((r = extra_download_read_conf_file(h, &block)) != 0) return failed("extra_download_read_conf_file");
  h->extra_download_conf = static_cast<extra_download_conf_t_ *>(block);
  block = nullptr;
  if ((r = keyword_download_read_conf_file(h, &block)) != 0) return failed("keyword_download_read_conf_file");
  h->keyword_download_conf = static_cast<keyword_download_conf_t_ *>(block);
  set_status_L1(L1_S_ENGINES_CONFIGURED);
  PostEvent(L1_EV_LISTEN, -1);
  return 0;
}

// g_server_fd is set before the state becomes LISTENING, whose stop handler closes it. On failure
// the state stays ENGINES_CONFIGURED, whose stop handler has no socket to close.
int L1E003_S2(int, int) {
  start_report_step(g_deamon_handle->SOCKET_NAME);
  int s = l1_make_server_socket();
  if (s < 0) {
    g_l1_start_failed = 1;
    PostEvent(L1_EV_STOP, -1);
    return -1;
  }
  start_report_end();
  g_server_fd = s;
  set_status_L1(L1_S_LISTENING);
  PostEvent(L1_EV_BEGIN, -1);
  return 0;
}

int L1E004_S3(int, int) {
  worker_threads_register_engine_host();
  begin_engines();
  // The loops exist before any worker can ask them to take a parked job.
  if (!l1_loops_start()) {
    // There is no return here: the workers still start and the state still becomes RUNNING, so the
    // posted stop reaches L1E008_S4, which ends the engines already begun. L1E008_S3 would only
    // close the socket.
    WriteLog(0, "L1E004_S3", "Failed l1_loops_start ABORT");
    g_l1_start_failed = 1;
    PostEvent(L1_EV_STOP, -1);
  }
  worker_threads_start();
  ActionEventL2(L2_EV_START, -1, nullptr);
  // From here on accepted connections have a handler; one arriving in an earlier state is closed
  // by ActionEventL1.
  set_status_L1(L1_S_RUNNING);
  return 0;
}

// The first client moves the state to RUNNING_CLIENTS. If the descriptor cannot be added, the
// state stays and level 2 is not told.
int L1E005_S4(int, int fd) {
  if (add_epoll_event_fd(fd) != 0) return -1;
  set_status_L1(L1_S_RUNNING_CLIENTS);
  ActionEventL2(L2_EV_ACCEPTED, fd, nullptr);
  return 0;
}

int L1E005_S5(int, int fd) {
  if (add_epoll_event_fd(fd) != 0) return -1;
  ActionEventL2(L2_EV_ACCEPTED, fd, nullptr);
  return 0;
}

int L1E006_S5(int, int fd) {
  l1_conn_t_ *c = l1_conn_of(fd);
  // Only the close that was posted for this connection ends it; the
  // descriptor stays open until then, so it cannot name another client.
  if (!c) return 0;
  {
    // close_posted is guarded by m because other threads may post the close.
    std::lock_guard<std::mutex> g(c->m);
    if (!c->close_posted) return 0;
  }
  // Any result but 1 ends here, so level 2 hears of a closed connection only when the removal
  // reports 1.
  if (del_epoll_event_fd(fd) != 1) return 0;
  if (g_client_fd_count <= 0 && L1Status == L1_S_RUNNING_CLIENTS) set_status_L1(L1_S_RUNNING);
  ActionEventL2(L2_EV_CLOSED, fd, nullptr);
  return 0;
}

// Closes still queued at the stop need no work: L1E008_S4 has already destroyed the remaining
// connections.
int L1E006_S6(int, int) { return 0; }

int L1E007_S5(int, int fd) {
  if (fd == g_internal_fds[0]) {
    l1_read_internal();
    return 0;
  }
  // A client socket is its connection loop's to read.
  if (l1_conn_t_ *c = l1_conn_of(fd)) l1_loop_post(c->loop, L1_LOOP_READ, c);
  return 0;
}

int L1E007_S6(int, int fd) {
  // Wake-ups are still drained while stopping; clients are not served.
  if (fd == g_internal_fds[0]) {
    unsigned char buf[4096];
    // The bytes are thrown away. MSG_DONTWAIT makes recv fail once the pair is empty, which ends
    // the loop; left undrained, the pair would wake the epoll wait again and again.
    while (recv(g_internal_fds[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  return 0;
}

// No socket, worker or begun engine exists yet, so only the state changes, and it does so first
// because FINISH is handled only in STOPPING.
int L1E008_S1(int, int) {
  set_status_L1(L1_S_STOPPING);
  PostEvent(L1_EV_FINISH, -1);
  return 0;
}

int L1E008_S2(int event, int fd) { return L1E008_S1(event, fd); }

// The engines are begun only in the next step, so the listening socket is all there is to close.
int L1E008_S3(int, int) {
  set_status_L1(L1_S_STOPPING);
  close_server_socket();
  PostEvent(L1_EV_FINISH, -1);
  return 0;
}

namespace {
// The order matters: the loops stop first so they feed no new jobs to the pool, the workers then
// finish what is queued, parked jobs are freed once no worker runs, and the engines end last
// because running jobs may still use them.
void stop_running() {
  // The stop handlers may wait on the workers: nothing queued stays unwoken.
  l1_release_held_wakes();
  set_status_L1(L1_S_STOPPING);
  close_server_socket();
  // No request is read from here on; the jobs queued still run until the
  // workers end.
  l1_loops_stop();
  ActionEventL2(L2_EV_STOP, -1, nullptr);
  worker_threads_end();
  l1_loops_free_parked();
  l1_main_release_requests();
  end_engines();
}
}  // namespace

int L1E008_S4(int, int) {
  stop_running();
  // Connections that were closing while their last replies drained.
  std::vector<int> left(g_client_fds.begin(), g_client_fds.end());
  // Walks a copy, because l1_destroy_conn updates g_client_fds and would upset an iteration over
  // the set itself.
  for (int fd : left)
    if (l1_conn_t_ *c = l1_conn_of(fd)) l1_destroy_conn(c);
  // Comes after the connections are destroyed, since their records are handed back to their loops
  // to be freed.
  l1_loops_release();
  PostEvent(L1_EV_FINISH, -1);
  return 0;
}

int L1E008_S5(int event, int fd) { return L1E008_S4(event, fd); }

// Also the end of a start that failed after L1E001_S0. A failed uninit is only logged, so it does
// not keep the remaining engines from being torn down.
int L1E009_S6(int, int) {
  set_status_L1(L1_S_ENDED);
  int r;
  if ((r = fc_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed fc_engine_uninit ... [%d]", r);
  if ((r = fc_engine_uninit_ipdb(0)) != 0) WriteLog(2, "uninit_engines", "Failed fc_engine_uninit_ipdb ... [%d]", r);
  if ((r = sc_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed sc_engine_uninit ... [%d]", r);
  if ((r = cache_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed cache_engine_uninit ... [%d]", r);
  if ((r = extra_download_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed extra_download_uninit ... [%d]", r);
  if ((r = keyword_download_uninit(0)) != 0)
    WriteLog(2, "uninit_engines", "Failed keyword_download_uninit ... [%d]", r);
  download_finalize();
  // Freed after the uninit calls, so the handle and the configuration stored on it last as long as
  // the engines do.
  free_handle(g_deamon_handle);
  g_deamon_handle = nullptr;
  return 0;
}

/* begin_engines and end_engines: engine_start.cpp. */
