// The input side of a connection, on its loop: what the socket holds is
// read without blocking and framed (L1_framing); each whole check request
// is answered at once or handed to a worker, every other request goes to
// main and its level-2 machines.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_framing.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/L2_impl.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/request_blocks.h"
#include "src/linux/kvt1d/worker_threads.h"

namespace {

constexpr size_t kInitialIn = 4096;
constexpr size_t kMaxIn = sizeof(deamon_packet_header_t_) + DEAMON_BODY_REQUEST_MAX;
// Packets taken from one connection per readiness, so one busy client
// cannot hold the loop.
constexpr int kPacketsPerTurn = 32;

const char kRead[] = "L1E007_S5";

bool grow_input(l1_conn_t_ *c, size_t need) {
  if (c->in_cap >= need) return true;
  size_t cap = c->in_cap ? c->in_cap : kInitialIn;
  while (cap < need) cap *= 2;
  if (cap > kMaxIn) cap = kMaxIn;
  if (cap < need) return false;
  unsigned char *p = static_cast<unsigned char *>(realloc(c->in, cap));
  if (!p) return false;
  c->in = p;
  c->in_cap = cap;
  return true;
}

// Puts the bytes read into the body block behind the input buffer, where
// they belong, and gives the block back.
bool settle_rx(l1_conn_t_ *c) {
  if (!c->rx) return true;
  bool ok = true;
  if (c->rx_len) {
    ok = grow_input(c, c->in_len + c->rx_len);
    if (ok) {
      memcpy(c->in + c->in_len, c->rx, c->rx_len);
      c->in_len += c->rx_len;
    }
  }
  request_body_give(c->rx);
  c->rx = nullptr;
  c->rx_len = 0;
  return ok;
}

void consume_input(l1_conn_t_ *c, size_t n) {
  if (n < c->in_len) memmove(c->in, c->in + n, c->in_len - n);
  c->in_len -= n;
  // A packet came whole: what follows is timed from now.
  l1_forget_incomplete(c);
}

void refuse_broken(l1_conn_t_ *c) {
  WriteLog(1, kRead, "Readed data was broken.");
  shutdown(c->fd, SHUT_RDWR);
  l1_request_close(c);
}

enum parse_result_t_ { PARSE_NEED_MORE, PARSE_STOP };

parse_result_t_ out_of_memory(l1_conn_t_ *c, size_t size) {
  WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s", static_cast<int>(size),
           ENOMEM, strerror(ENOMEM));
  l1_send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
  l1_request_close(c);
  return PARSE_STOP;
}

// A request that is not answered here goes on with the connection waiting
// for it, so its reply leaves before those of the requests behind it.
void hand_on(l1_conn_t_ *c, l2_event_t_ &ev) {
  ev.awaited = 1;
  c->awaiting.store(true, std::memory_order_relaxed);
}

void serve_request(l1_conn_t_ *c, l2_event_t_ &ev) {
  // A check request while a check session is open: the check machine's
  // job, with nothing of level 2 to change. The state is main's; a session
  // opened or ended on this connection was served there before this
  // request was read (the connection waited for it).
  const l2_job_t_ job = L2_1_check_job(ev.event_code);
  if (job && L2_1Status.load(std::memory_order_acquire) != L2_S_OPEN) {
    L2_reply_unserved(&ev);
    return;
  }
  if (job) {
    l1_loop_t_ *loop = c->loop;
    if (L2_1_check_is_local(&ev) && l1_query_enter(loop)) {
      job(ev.event_code, c->fd, &ev);
      l1_query_leave(loop);
      return;
    }
    // Hybrid checks (which wait on the cloud), and every check while the
    // queries are paused for a switch, run on the workers.
    hand_on(c, ev);
    worker_thread_exec(&ev, job);
    return;
  }
  l2_event_t_ *copy = l2_event_alloc();
  if (!copy) {
    l1_send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
    return;
  }
  hand_on(c, ev);
  *copy = ev;
  ev.header = nullptr;
  ev.body = nullptr;
  ev.reply_reserve = 0;
  ev.awaited = 0;
  l1_conn_job_added(c);
  l1_main_take_request(copy);
}

// Hands one whole request on. The body is taken from the body
// block it was read into when it is there whole, else copied out of the
// input buffer.
void dispatch_request(l1_conn_t_ *c, const l1_frame_t_ &f, bool body_in_rx) {
  const deamon_packet_header_t_ &h = f.header;
  const size_t hl = sizeof h;
  deamon_packet_header_t_ *hc = static_cast<deamon_packet_header_t_ *>(request_block_take(REQUEST_BLOCK_HEADER));
  unsigned char *body = nullptr;
  bool from_rx = false;
  if (body_in_rx && hc && grow_input(c, hl + (c->rx_len - f.body_size))) {
    // What follows the body is the start of the next packets.
    const size_t rest = c->rx_len - f.body_size;
    body = c->rx;
    memcpy(c->in + hl, c->rx + f.body_size, rest);
    c->in_len = hl + rest;
    c->rx = nullptr;
    c->rx_len = 0;
    from_rx = true;
  } else if (body_in_rx && !settle_rx(c)) {
    request_block_give(REQUEST_BLOCK_HEADER, hc);
    out_of_memory(c, f.whole);
    return;
  } else if (f.body_size) {
    body = static_cast<unsigned char *>(request_body_take(f.body_size));
  }
  if (!hc || (f.body_size && !body)) {
    WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
             static_cast<int>(f.body_size), ENOMEM, strerror(ENOMEM));
    request_block_give(REQUEST_BLOCK_HEADER, hc);
    request_body_give(body);
    consume_input(c, f.whole);
    l1_send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
    return;
  }
  *hc = h;
  if (from_rx) {
    consume_input(c, hl);
  } else {
    if (f.body_size) memcpy(body, c->in + hl, f.body_size);
    consume_input(c, f.whole);
  }
  // The record lives only through the dispatch (level 2 keeps no record,
  // the pool copies it), so it needs no heap block of its own.
  l2_event_t_ ev{};
  ev.event_code = static_cast<int>(h.command);
  ev.event_fd = c->fd;
  ev.header = hc;
  ev.body = body;
  ev.handler = nullptr;
  ev.conn = c;
  // Counted before the request is served: a job may answer at once.
  ev.reply_reserve = static_cast<uint32_t>(l1_reply_reserve(h));
  c->reserved.fetch_add(ev.reply_reserve, std::memory_order_relaxed);
  {
    // Packets already here behind this one: their replies go out together.
    std::lock_guard<std::mutex> g(c->m);
    c->corked = c->in_len > 0 || c->rx_len > 0;
  }
  serve_request(c, ev);
  // Answered here, or handed on (which took the reserve and the wait).
  l1_request_answered(&ev);
  request_block_give(REQUEST_BLOCK_HEADER, ev.header);
  request_body_give(ev.body);
}

// Takes every whole packet out of the connection's buffer. The body size
// of each request must be the one its command fixes: a wrong size is
// answered with KVT1_ERR_INVALIDPARAMETER and the connection is closed
// after the reply, since the rest of the stream can no longer be framed.
parse_result_t_ parse_packets_in(l1_conn_t_ *c) {
  for (int taken = 0;; ++taken) {
    if (c->eof || c->awaiting.load(std::memory_order_acquire)) return PARSE_STOP;
    if (c->paused_out) {
      // Read again once the replies waiting fell to half the limit; until
      // then the next reply or flush that makes room posts again.
      std::lock_guard<std::mutex> g(c->m);
      c->resume_posted = false;
      if (l1_out_pending(c) > L1_OUT_LIMIT / 2) return PARSE_STOP;
      c->paused_out = false;
      l1_update_events_locked(c);
    }
    if (l1_out_pending(c) >= L1_OUT_LIMIT) {
      std::lock_guard<std::mutex> g(c->m);
      c->paused_out = true;
      // A reply that made room before the flag was set saw nothing to wake.
      if (l1_out_pending(c) > L1_OUT_LIMIT / 2) {
        l1_update_events_locked(c);
        WriteLog(4, kRead, "Replies are not read. fd = %d , waiting = %d bytes : not read until they are", c->fd,
                 static_cast<int>(l1_out_pending(c)));
        return PARSE_STOP;
      }
      c->paused_out = false;
    }
    if (taken >= kPacketsPerTurn) {
      // The rest in the next round, after the other connections.
      if (!c->again) {
        c->again = true;
        c->loop->again.push_back(c);
      }
      return PARSE_STOP;
    }
    if (c->in_len == 0) return PARSE_NEED_MORE;
    const l1_frame_t_ f = l1_frame_next(c->in, c->in_len + c->rx_len, c->privileged);
    if (f.kind == L1_FRAME_BROKEN) {
      if (c->in[0] != DEAMON_PACKET_HEADER_LENGTH) WriteLog(4, kRead, "Read data header size = %d", c->in[0]);
      refuse_broken(c);
      return PARSE_STOP;
    }
    if (f.kind == L1_FRAME_NEED_MORE && f.whole == 0) return PARSE_NEED_MORE;
    const deamon_packet_header_t_ &h = f.header;
    WriteLog(4, kRead, "Read data header size = %d", h.header_length);
    if (f.kind == L1_FRAME_BAD_SIZE) {
      WriteLog(1, kRead, "Invalid body size. command = %u , body_size = %d , fd = %d", h.command, h.body_size, c->fd);
      l1_send_reply_on(c, KVT1_ERR_INVALIDPARAMETER);
      l1_request_close(c);
      return PARSE_STOP;
    }
    // A large body read whole into its own block is taken as it is;
    // anything else is parsed from the input buffer.
    const bool body_in_rx = f.kind == L1_FRAME_REQUEST && c->rx && c->in_len == sizeof h &&
                            f.body_size > REQUEST_SMALL_BODY && f.body_size <= c->rx_len;
    if (c->rx && !body_in_rx && !settle_rx(c)) return out_of_memory(c, f.whole);
    switch (f.kind) {
      case L1_FRAME_SKIP:
        // The wake-up packet and unknown commands carry nothing to serve.
        if (h.command != DEAMON_COMMAND_WAKEUP) WriteLog(2, kRead, "Unknown command = %u , fd = %d", h.command, c->fd);
        consume_input(c, f.whole);
        continue;
      case L1_FRAME_NEED_MORE:
        if (!grow_input(c, f.whole)) return out_of_memory(c, f.whole);
        return PARSE_NEED_MORE;
      case L1_FRAME_REFUSED:
        WriteLog(1, kRead,
                 "Refused command = %u , param1 = %d from peer uid = %d , pid = %d : not root nor the daemon's user",
                 h.command, h.param1, static_cast<int>(c->uid), static_cast<int>(c->pid));
        consume_input(c, f.whole);
        l1_send_reply_on(c, KVT1_ERR_BADHANDLE);
        continue;
      default: dispatch_request(c, f, body_in_rx); continue;
    }
  }
}

parse_result_t_ parse_packets(l1_conn_t_ *c) {
  parse_result_t_ r = parse_packets_in(c);
  {
    // Replies held for one send go now.
    std::lock_guard<std::mutex> g(c->m);
    if (c->corked) {
      c->corked = false;
      l1_flush_and_resume_locked(c);
    }
  }
  // Whatever stays unparsed goes back into the input buffer in order.
  if (c->rx && !settle_rx(c)) return out_of_memory(c, c->in_len + c->rx_len);
  return r;
}

int read_and_parse(l1_conn_t_ *c, bool to_end);

}  // namespace

int g_l1_incomplete_limit_ms = 10000;

void l1_forget_incomplete(l1_conn_t_ *c) {
  if (!c->incomplete_since_ms) return;
  l1_loop_t_ *l = c->loop;
  (c->incomplete_prev ? c->incomplete_prev->incomplete_next : l->incomplete_head) = c->incomplete_next;
  (c->incomplete_next ? c->incomplete_next->incomplete_prev : l->incomplete_tail) = c->incomplete_prev;
  c->incomplete_prev = c->incomplete_next = nullptr;
  c->incomplete_since_ms = 0;
}

namespace {

// Keeps the loop's incomplete list (oldest first: times only grow and the
// limit is one for all) in step with the connection's input after a read.
void note_incomplete(l1_conn_t_ *c) {
  // Input held back by the daemon itself (replies waiting, a request
  // answered elsewhere) is not the peer's delay.
  const bool waiting_for_peer =
      c->in_len > 0 && !c->paused_out && !c->eof && !c->awaiting.load(std::memory_order_relaxed);
  if (!waiting_for_peer) {
    l1_forget_incomplete(c);
    return;
  }
  if (c->incomplete_since_ms) return;
  l1_loop_t_ *l = c->loop;
  c->incomplete_since_ms = l1_now_ms();
  c->incomplete_prev = l->incomplete_tail;
  c->incomplete_next = nullptr;
  (l->incomplete_tail ? l->incomplete_tail->incomplete_next : l->incomplete_head) = c;
  l->incomplete_tail = c;
}

}  // namespace

int l1_drop_incomplete(l1_loop_t_ *loop, long long now) {
  bool dropped = false;
  while (l1_conn_t_ *c = loop->incomplete_head) {
    const long long since = c->incomplete_since_ms;
    // A close just posted is served before the next wait blocks.
    if (now - since < g_l1_incomplete_limit_ms)
      return dropped ? 0 : static_cast<int>(since + g_l1_incomplete_limit_ms - now);
    dropped = true;
    WriteLog(2, "WaitFDListL1",
             "Request incomplete for %lld ms . fd = %d , uid = %d , pid = %d , bytes = %d : connection closed",
             now - since, c->fd, static_cast<int>(c->uid), static_cast<int>(c->pid), static_cast<int>(c->in_len));
    // Firmly: the peer sees the end at once, and replies still owed to it
    // cannot hold the connection open.
    l1_drop_conn(c);
  }
  return dropped ? 0 : -1;
}

int l1_read_client(l1_conn_t_ *c, bool to_end) {
  const int r = read_and_parse(c, to_end);
  note_incomplete(c);
  return r;
}

namespace {

int read_and_parse(l1_conn_t_ *c, bool to_end) {
  for (;;) {
    if (parse_packets(c) == PARSE_STOP) return 0;
    if (!grow_input(c, c->in_len + 1)) return 0;
    size_t space = c->in_cap - c->in_len;
    ssize_t n;
    if (c->in_len == 0 && space >= sizeof(deamon_packet_header_t_) &&
        (c->rx = static_cast<unsigned char *>(request_block_take(REQUEST_BLOCK_BODY))) != nullptr) {
      // At a packet boundary the header goes into the input buffer and what
      // follows into a body block, so a large body is not copied again.
      iovec iov[2];
      iov[0].iov_base = c->in;
      iov[0].iov_len = sizeof(deamon_packet_header_t_);
      iov[1].iov_base = c->rx;
      iov[1].iov_len = DEAMON_BODY_REQUEST_MAX;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      space = iov[0].iov_len + iov[1].iov_len;
      n = recvmsg(c->fd, &msg, MSG_DONTWAIT);
      if (n > static_cast<ssize_t>(iov[0].iov_len)) {
        c->last_input_ms.store(l1_now_ms(), std::memory_order_relaxed);
        c->rx_len = static_cast<size_t>(n) - iov[0].iov_len;
        n = static_cast<ssize_t>(iov[0].iov_len);
        c->in_len = static_cast<size_t>(n);
        if (c->rx_len < iov[1].iov_len && !to_end) {
          parse_packets(c);
          return 0;
        }
        continue;
      }
      const int err = errno;
      settle_rx(c);  // nothing in it: the block goes back
      errno = err;
    } else {
      n = recv(c->fd, c->in + c->in_len, space, MSG_DONTWAIT);
    }
    if (n > 0) {
      c->last_input_ms.store(l1_now_ms(), std::memory_order_relaxed);
      c->in_len += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < space && !to_end) {
        // The socket is empty for now; what comes later is a new edge.
        parse_packets(c);
        return 0;
      }
      continue;
    }
    if (n == 0) {
      WriteLog(4, kRead, "connection close read return 0");
      if (c->in_len > 0) parse_packets(c);
      l1_request_close(c);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, kRead, "Interrupt select by systemcall");
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    int err = errno;
    WriteLog(4, kRead, "Interrupt read by error , errno = %d , errorstr = %s", err, strerror(err));
    l1_request_close(c);
    return 0;
  }
}

}  // namespace
