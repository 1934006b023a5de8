// Level 2. The session machines and the request handlers come with the
// request handling; until then every request served at level 2 goes
// through the worker pool to one stub that answers "not implemented".
#include "src/linux/kvt1d/L2_impl.h"

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "src/linux/kvt1d/kvt1d.h"
#include "src/linux/kvt1d/worker_threads.h"

int g_download_thread_count = 0;
int g_download_cancel = 0;

namespace {

int L2_NOTIMPL_byThread(int, int, void *event) {
  deamon_send_reply(static_cast<l2_event_t_ *>(event), KVT1_ERR_NOTIMPL, 0, nullptr);
  return 0;
}

}  // namespace

int MakeMatrixL2(void) {
  worker_threads_lock();
  g_download_thread_count = 0;
  g_download_cancel = 0;
  worker_threads_unlock();
  return 0;
}

int ReleaseMatrixL2(void) { return 0; }

int ActionEventL2(int event_code, int, l2_event_t_ *event) {
  switch (event_code) {
    case 1:  // stop: telemetry upload, download cancel, sessions closed
      deamon_telemetry_stop();
      return 0;
    case 0:  // start: both machines to idle
    case 2:  // connection accepted
    case 3:  // connection closed
      return 0;
    case 20:
    case 21:  // no handler
      return 0;
    default:
      if (event_code < 4 || event_code > 31 || !event) return 0;
      worker_thread_exec(event, L2_NOTIMPL_byThread);
      return 0;
  }
}
