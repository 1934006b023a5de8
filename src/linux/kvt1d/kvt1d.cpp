/*
 * Runs the daemon process from its command line to its exit status: pid file, signal set-up, the
 * three matrices, the event loop, and the release of the matrices in reverse order. Work reaches
 * the loop as pairs of code and descriptor in one locked queue; StartEventLoop pops them, waits in
 * WaitFDListL1 when there are none, and passes each to ActionEventL1. A separate thread turns
 * SIGINT and SIGTERM into a queued stop event and then sends a packet over the internal socket
 * pair, so that a waiting loop wakes up and finds it.
 */
#include "src/linux/kvt1d/kvt1d.h"
#include "src/linux/kvt1d/tool_commands.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "common/tools.h"
#include "common/version_strings.h"
#include "protocol/deamon_packet.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L2_impl.h"
#include "src/linux/kvt1d/deamon_conf.h"
#include "src/linux/kvt1d/deamon_messages.h"
#include "src/linux/kvt1d/start_report.h"
#include "src/linux/kvt1d/tool_host.h"
#include "src/linux/kvt1d/worker_threads.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

// 0 until the logs are open, 1 while the daemon runs, 2 once the loop has ended and the matrices
// are released. Atomic because the signal thread reads it while the main thread writes.
std::atomic<int> L0Status{0};

namespace {

struct l0_event_t_ {
  int code;
  int fd;
};

std::deque<l0_event_t_> g_event_queue;
std::recursive_mutex event_queue_lock;
// Held for the whole send and for the close, so SendInternalEventL2 cannot write to a descriptor
// that CloseInternalEventFds has just given back.
std::mutex g_internal_send_lock;

int g_argc = 0;
char **g_argv = nullptr;
pthread_t tid_main_thread;
pthread_t tid_signal_thread;
std::thread thandle_signal_thread;

volatile sig_atomic_t g_sigusr2 = 0;

// Exit statuses beyond those of the command line: a start that failed, and
// a main loop that had to abort.
constexpr int kExitStartFailed = 3;
constexpr int kExitAborted = 5;
// A mapped file failed under a read (SIGBUS).
constexpr int kExitBusError = 6;

// A read of an image page that is gone (the file truncated under the
// daemon, a failing disk) raises SIGBUS. Nothing can be recovered then;
// the handler says why in one line, with write(2) alone, on standard error
// and in the trace file, and ends the process.
void on_sigbus(int, siginfo_t *info, void *) {
  char line[sizeof KVT1D_SIGBUS_HEAD + sizeof KVT1D_SIGBUS_TAIL + 2 + 16];
  size_t n = 0;
  for (const char *p = KVT1D_SIGBUS_HEAD; *p; ++p) line[n++] = *p;
  uintptr_t addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  line[n++] = '0';
  line[n++] = 'x';
  char digits[16];
  int d = 0;
  // Digits come out lowest first and are written back in reverse: 0x1a3 is stored as 3, a, 1. The
  // do loop runs once for address 0 as well, so that prints as 0x0.
  do {
    digits[d++] = "0123456789abcdef"[addr & 0xF];
    addr >>= 4;
  } while (addr != 0 && d < 16);
  while (d > 0) line[n++] = digits[--d];
  for (const char *p = KVT1D_SIGBUS_TAIL; *p; ++p) line[n++] = *p;
  ssize_t ignored = write(STDERR_FILENO, line, n);
  int fd = trace_log_last_words_fd();
  if (fd >= 0) ignored = write(fd, line, n);
  (void)ignored;
  // _exit skips exit handlers and stdio flushing, which must not run inside a signal handler.
  _exit(kExitBusError);
}

unsigned low32(pthread_t t) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(t) & 0xFFFFFFFFu); }

// SIGUSR2 reaching the event-loop thread: only noted here (a signal
// handler may not take the trace log's lock) and logged by the loop.
void on_sigusr2(int) { g_sigusr2 = 1; }

void log_sigusr2() {
  if (g_sigusr2) {
    // Cleared before the write, so a signal arriving during it is logged on the next turn; several
    // signals between two turns give one line.
    g_sigusr2 = 0;
    WriteLog(3, "SignalAction", "Signal[%d] recved.", SIGUSR2);
  }
}

// Body of the signal thread. sigwait needs its signals blocked, so the mask is filled here, and
// signals then arrive one at a time in ordinary code that may log and take locks. SIGINT and
// SIGTERM ask the loop to stop and the wait goes on; SIGUSR1, sent by kvt1d_main at the end, stops
// the thread.
void signal_handler_all() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  if (L0Status != 2) {
    for (;;) {
      int signum = -1;
      if (sigwait(&all, &signum) != 0 || signum == -1) break;
      WriteLog(4, "signal_handler_all", "tid[%x]:SIGNAL catched signum = %d", low32(pthread_self()), signum);
      if (signum == SIGUSR1 || L0Status == 2) break;
      if (signum == SIGINT || signum == SIGTERM) {
        // Event first, wake-up second: a loop woken earlier could find the queue empty and go back
        // to waiting with the stop event still to come.
        PostEvent(L1_EV_STOP, -1);
        SendInternalEventL2(DEAMON_COMMAND_WAKEUP, signum, 0);
        if (L0Status == 2) break;
      } else if (signum == SIGUSR2) {
        WriteLog(3, "SignalAction", "Signal[%d] recved.", signum);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The pid file is never followed through a symbolic link.
int make_pid_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    WriteLog(0, "MakePIDFile", "Failed open file . file = %s , errno = %d , strerror = %s", path, err, strerror(err));
    return -1;
  }
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  bool ok = write(fd, text, static_cast<size_t>(n)) == n;
  int err = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    WriteLog(0, "MakePIDFile", "Failed open file . file = %s , errno = %d , strerror = %s", path, err, strerror(err));
    return -1;
  }
  return 0;
}

void flush_step(int &counter) {
  WriteLog(4, "StartEventLoop", "none continue WaitEvent. counter = %d", counter);
  counter = 0;
  service_log_flush();
  trace_log_flush();
  telemetry_log_OnTimer();
}

// The upload job as a request event without header, body or socket.
int queue_telemetry_job(telemetry_job_t job) {
  l2_event_t_ *event = static_cast<l2_event_t_ *>(MY_MALLOC(sizeof(l2_event_t_)));
  if (!event) return -1;
  memset(event, 0, sizeof *event);
  // Zero from the memset would be a real descriptor; -1 marks that there is no socket.
  event->event_fd = -1;
  event->handler = job;
  // The queue takes the event over on WORKER_PUT_OK; otherwise it is still owned here and has to
  // be freed.
  if (worker_threads_put(event) != WORKER_PUT_OK) {
    l2_event_free(event);
    return -1;
  }
  return 0;
}

// Numbers the readers have range-checked.
int conf_int(const char *value) { return static_cast<int>(kv_config_number(value)); }

}  // namespace

// Adds to the queue but does not wake a loop asleep in WaitFDListL1; that takes
// SendInternalEventL2 afterwards. Returns -1 when memory runs out, with the queue unchanged.
int PostEvent(int code, int fd) {
  WriteLog(4, "PostEvent", "Post event code = [%d] , fd = [%d]", code, fd);
  std::lock_guard<std::recursive_mutex> g(event_queue_lock);
  try {
    g_event_queue.push_back({code, fd});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

int PopEvent(int *code, int *fd) {
  std::lock_guard<std::recursive_mutex> g(event_queue_lock);
  if (g_event_queue.empty()) {
    WriteLog(4, "PopEvent", "Pop event nothing");
    return 0;
  }
  *code = g_event_queue.front().code;
  *fd = g_event_queue.front().fd;
  g_event_queue.pop_front();
  return 1;
}

int PostShutdownEvent(void) {
  if (L0Status == 2) {
    WriteLog(2, "PostShutdownEvent", "Shutdown Internal Event has already posted.");
    return 0;
  }
  WriteLog(3, "PostShutdownEvent", "Post Shutdown Internal Event.");
  PostEvent(L1_EV_STOP, -1);
  SendInternalEventL2(DEAMON_COMMAND_WAKEUP, 0, 0);
  return 0;
}

int SendInternalEventL2(int command, int param1, int param2) {
  std::lock_guard<std::mutex> g(g_internal_send_lock);
  int fd = g_internal_fds[1];
  if (fd < 0) {
    WriteLog(0, "SendInternalEventL2", "Failed g_internal_fds[1] == ACE_INVALID_HANDLE");
    return -1;
  }
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, static_cast<uint32_t>(command), param1, param2, 0);
  for (;;) {
    // MSG_DONTWAIT keeps a sender from blocking on a full socket while it holds the lock;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = send(fd, &h, sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof h)) return 0;
    if (n < 0 && errno == EINTR) continue;
    // A full pair already holds a wake-up the loop has not read yet.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

int deamon_telemetry_start(void) {
  const deamon_conf_t_ &c = g_deamon_conf;
  const deamon_property_t_ &p = g_deamon_property;
  // TELEMETRY_ENABLE as the reader left it, the switch-off code applied.
  telemetry_log_set_enabled(conf_int(c.TELEMETRY_ENABLE));
  telemetry_log_set_interval(conf_int(p.TELEMETRY_INTERVAL));
  telemetry_log_set_max(conf_int(p.TELEMETRY_LOG_MAX));
  telemetry_log_set_path(p.TELEMETRY_LOG_PATH);

  telemetry_upload_settings_t_ s;
  s.host = p.TELEMETRY_HOST;
  s.proxy_host = c.PROXY_HOST;
  s.proxy_port = c.PROXY_PORT;
  s.proxy_user = c.PROXY_USER;
  s.proxy_password = c.PROXY_PASSWORD;
  s.source_ip_v4 = c.X_SOURCE_IP_V4;
  s.source_port_range = c.X_SOURCE_PORT_RANGE;
  telemetry_upload_set_settings(s);
  telemetry_upload_set_job_queue(queue_telemetry_job);
  return 0;
}

void deamon_telemetry_set_place(const char *place) {
  // Changes one field of the settings in force. deamon_telemetry_start builds its settings afresh
  // without a place, so this call has to come after it.
  telemetry_upload_settings_t_ s = telemetry_upload_get_settings();
  s.place = place ? place : "";
  telemetry_upload_set_settings(s);
}

int deamon_telemetry_stop(void) {
  // Synchronous: the workers are about to end, and the records of this run
  // go out before the process does. Waits for a timer upload still running.
  telemetry_upload_run("TelemetryUpload_byThread", 1);
  return 0;
}

void CloseInternalEventFds(void) {
  std::lock_guard<std::mutex> g(g_internal_send_lock);
  for (int &fd : g_internal_fds) {
    if (fd >= 0) close(fd);
    // Marks the slot as closed: a later send then fails in SendInternalEventL2 instead of reaching
    // whatever reuses the number.
    fd = -1;
  }
}

int GetParamCount(void) { return g_argc; }

const char *GetParamStr(int i) { return i >= 0 && i < g_argc && g_argv ? g_argv[i] : nullptr; }

int MakeL0StatusText(char *dst, int len) {
  if (!dst || len <= 0) return 0;
  memset(dst, 0, static_cast<size_t>(len));
  size_t queued;
  {
    std::lock_guard<std::recursive_mutex> g(event_queue_lock);
    queued = g_event_queue.size();
  }
  char line[1024];
  // Appends as much of line as still fits and keeps one byte for the terminator. With len 32, the
  // first line "L0Status=1" and its newline take 11, which leaves room for 20, so the next line is
  // cut after "tid_signal_thread=0x".
  auto add = [&]() { strncat(dst, line, static_cast<size_t>(len) - strlen(dst) - 1); };
  snprintf(line, sizeof line, "L0Status=%d\n", L0Status.load());
  add();
  snprintf(line, sizeof line, "tid_signal_thread=0x%X\n", low32(tid_signal_thread));
  add();
  snprintf(line, sizeof line, "tid_main_thread=0x%X\n", low32(tid_main_thread));
  add();
  snprintf(line, sizeof line, "event_queue.size=%d\n", static_cast<int>(queued));
  add();
  return 0;
}

// Runs until L1Status is L1_S_ENDED and then returns 0, or returns -1 after a failed wait. Queued
// events go first; the wait is entered with an empty queue, and a wait that finds nothing is used
// for flushing.
int StartEventLoop(void) {
  static int counter = 0;
  int result = 0;
  while (L1Status != L1_S_ENDED) {
    WriteLog(4, "StartEventLoop", "Check posted event list");
    int code = 0, fd = -1;
    int popped = PopEvent(&code, &fd);
    if (popped == 0) {
      int n = WaitFDListL1();
      log_sigusr2();
      if (n < 0) {
        WriteLog(1, "StartEventLoop", "WaitFDListL1 was failed.");
        popped = -1;
      } else if (n == 0) {
        flush_step(counter);
        continue;
      } else {
        popped = PopEvent(&code, &fd);
        if (popped == 0) {
          WriteLog(2, "StartEventLoop", "PopEvent is empty.");
          flush_step(counter);
          continue;
        }
        if (popped < 0) WriteLog(1, "StartEventLoop", "PopEvent was failed.");
      }
    }
    if (popped < 0) {
      WriteLog(0, "StartEventLoop", "Failed WaitEvent ABORT. ret = %d", -1);
      L1Status = L1_S_ENDED;
      flush_step(counter);
      result = -1;
      break;
    }
    ActionEventL1(code, fd);
    // Bounds how long a busy loop goes without flushing: the count reaches 10000 after that many
    // events in a row, and the next one flushes and starts again from 0.
    if (counter <= 9999) {
      ++counter;
    } else {
      flush_step(counter);
    }
  }
  return result;
}

int kvt1d_main(int argc, char **argv) {
  trace_log_begin("deamon");
  start_report_begin();
  WriteLog(3, "main", "Start %s.", version_get_string());
  g_argc = argc;
  g_argv = argv;
  if (argc < 3) {
    WriteLog(0, "main", "Failed invalid command parameters");
    fputs(KVT1D_USAGE, stderr);
    start_report_end();
    trace_log_end();
    return 1;
  }
  WriteLog(3, "main", "Set config path = [%s]", argv[1]);
  WriteLog(3, "main", "Set pid file = [%s]", argv[2]);
  start_report_step(argv[2]);
  if (make_pid_file(argv[2]) != 0) {
    WriteLog(0, "main", "Failed MakePIDFile");
    start_report_print();
    start_report_end();
    trace_log_end();
    return 2;
  }

  L0Status = 0;
  tid_main_thread = pthread_self();
  // Blocked before the signal thread exists, so no thread created from
  // here on takes SIGINT or SIGTERM by accident.
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGUSR2);
  // A blocked SIGBUS raised by a read would kill without the handler.
  sigdelset(&mask, SIGBUS);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_sigusr2;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
  struct sigaction bus {};
  bus.sa_sigaction = on_sigbus;
  // SA_SIGINFO hands on_sigbus the failing address. SA_RESETHAND puts the default action back on
  // entry, so a second fault inside the handler ends the process instead of entering it again.
  bus.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigfillset(&bus.sa_mask);
  sigaction(SIGBUS, &bus, nullptr);
  thandle_signal_thread = std::thread(signal_handler_all);
  tid_signal_thread = thandle_signal_thread.native_handle();

  service_log_begin("deamon");
  telemetry_log_begin("deamon");
  WriteLog(3, "main", "Start Service Log.");
  L0Status = 1;
  WriteLog(3, "main", "Start Event Loop.");

  start_report_step(nullptr);
  if (MakeMatrixL1() != 0) {
    WriteLog(0, "main", "Failed MakeMatrixL1");
    start_report_print();
    return 4;
  }
  MakeMatrixL2();
  MakeMatrixL3();

  srand(static_cast<unsigned>(time(nullptr)));
  // Called directly, not queued, so the start event is handled before the first wait. If it leaves
  // L1Status ended, the loop is skipped and counts as 0.
  ActionEventL1(L1_EV_START, 0);
  int loop = L1Status != L1_S_ENDED ? StartEventLoop() : 0;
  if (g_l1_start_failed) start_report_print();
  start_report_end();

  ReleaseMatrixL3();
  ReleaseMatrixL2();
  ReleaseMatrixL1();
  L0Status = 2;
  WriteLog(3, "main", "Stop Event Loop.");
  telemetry_log_end();
  service_log_end();
  WriteLog(3, "main", "Stop Service Log.");
  // Wakes the thread out of sigwait, where it would otherwise stay and block the join.
  pthread_kill(tid_signal_thread, SIGUSR1);
  thandle_signal_thread.join();
  WriteLog(3, "main", "Exit %s.", version_get_string());
  trace_log_end();
  // A failed start decides the exit status even if the loop aborted as well.
  if (g_l1_start_failed) return kExitStartFailed;
  return loop < 0 ? kExitAborted : 0;
}
