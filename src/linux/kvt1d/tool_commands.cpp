// The control tool's commands: trace level, log rotation, status text,
// download stop, telemetry upload, version text, shut-down and the
// category version set. All run on the event-loop thread, in order with
// the rest of the loop's work.
#include "src/linux/kvt1d/tool_commands.h"

#include <cstdio>
#include <cstring>

#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "common/version_strings.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/deamon_handle.h"
#include "src/linux/kvt1d/info.h"
#include "src/linux/kvt1d/tool_host.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_upload.h"

// Offset added to param1 when ActionEventL3 picks a handler; MakeMatrixL3 sets it to 0.
int L3_Status = 0;

namespace {

// Sizes L3Matrix and bounds the index check in ActionEventL3, so both change together when a
// command is added.
constexpr int kSubCommands = 8;
typedef int (*l3_handler_t_)(int event_code, int fd, l2_event_t_ *event);

// Gives 0 when the event or its header is null, so the handlers can log and record the value
// without a check of their own.
int param2_of(const l2_event_t_ *e) { return e && e->header ? e->header->param2 : 0; }

int send_text(l2_event_t_ *event, int result, const char *text) {
  deamon_packet_body_extra_t_ body;
  // Clears the whole body first: all of it is sent, including the bytes after the text's end,
  // which would otherwise carry stale stack contents.
  memset(&body, 0, sizeof body);
  body.size = sizeof body;
  // Text too long for the field is cut short and still terminated.
  snprintf(body.text, sizeof body.text, "%s", text);
  WriteLog(3, "send_extra_response", "Extra Response. text=[%s]", body.text);
  return deamon_send_reply(event, result, 0, &body);
}

// A command whose result fails says so in its text too.
const char *outcome(int result) { return result == 0 ? "Success" : "Fail"; }

// The level comes from param2. It is changed before the reply goes out, so a failed send returns
// -1 and skips the telemetry record but leaves the new level in force.
int L3_E000(int, int, l2_event_t_ *e) {
  const int level = param2_of(e);
  const int r = trace_log_set_level(level);
  char text[128];
  snprintf(text, sizeof text, "Change Log Level ... %s\n", outcome(r));
  if (send_extra_response(e, r, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_loglevel", level, r).write();
  return 0;
}

int L3_E001(int, int, l2_event_t_ *e) {
  // A param2 of 0 rotates the trace log, any other value the service log.
  const int which = param2_of(e);
  const int r = which != 0 ? service_log_rotate() : trace_log_rotate();
  char text[128];
  snprintf(text, sizeof text, "Rotate %s File ... %s\n", which != 0 ? "ServiceLog" : "TraceLog", outcome(r));
  if (send_extra_response(e, r, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_logrotate", which, r).write();
  return 0;
}

int L3_E002(int, int, l2_event_t_ *e) {
  char text[1024] = {0};
  char part[1024];
  auto append = [&](void) {
    const size_t used = strlen(text);
    // strncat adds a terminator beyond its count, hence the extra 1. With 1,000 characters used,
    // at most 23 more are copied and the terminator takes the last of the 1,024 bytes; at 1,023
    // nothing is appended.
    if (used + 1 < sizeof text) strncat(text, part, sizeof text - used - 1);
  };
  MakeL0StatusText(part, sizeof part);
  append();
  MakeL1StatusText(part, sizeof part);
  append();
  MakeL2StatusText(part, sizeof part);
  append();
  if (send_text(e, 0, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_status", param2_of(e), 0).write();
  return 0;
}

int L3_E003(int, int, l2_event_t_ *e) {
  // param1 has already selected this handler, so with L3_Status at 0 the first argument is 3;
  // param2 is free for the caller's value.
  const int r = CancelDownload(e && e->header ? e->header->param1 : 0, param2_of(e));
  char text[128];
  snprintf(text, sizeof text, "Stop DB Download ... %s\n", outcome(r));
  if (send_extra_response(e, r, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_dlstop", param2_of(e), r).write();
  return 0;
}

int L3_E004(int, int, l2_event_t_ *e) {
  // A result of 0 is answered as running in the background, so the reply does not tell whether the
  // upload succeeded.
  const int r = TelemetryUpload(1, 0);
  const char *text =
      r == 0 ? "Try to upload telemetry log ... Execute by background\n" : "Try to upload telemetry log ... Fail\n";
  if (send_extra_response(e, r, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_telemetry", param2_of(e), r).write();
  return 0;
}

int L3_E005(int, int, l2_event_t_ *e) {
  char text[1024];
  // Each call rewrites a shared buffer: copy the first before the second.
  char banner[512];
  snprintf(banner, sizeof banner, "%s", version_get_string());
  snprintf(text, sizeof text, "%s (%s) \n", banner, version_get_number());
  if (send_text(e, 0, text) != 0) return -1;
  telemetry_record::basic("kvt1tool_version", param2_of(e), 0).write();
  return 0;
}

int L3_E006(int, int, l2_event_t_ *e) {
  WriteLog(3, "L3_E006", "Try Stop Service. param1 = %d , param2 = %d", e && e->header ? e->header->param1 : 0,
           param2_of(e));
  // The stop is posted before the reply is sent, so the text can carry the result of posting; a
  // failed send does not take the stop back.
  const int r = PostShutdownEvent();
  char text[128];
  snprintf(text, sizeof text, "Begin Stoping Service ... %s\n", outcome(r));
  return send_extra_response(e, r, text) == 0 ? 0 : -1;
}

int L3_E007(int, int, l2_event_t_ *e) {
  // Level 1 has taken the body off the stream whole; its size was checked
  // against the layout there.
  char value[sizeof(deamon_packet_body_catverset_t_::value) + 1] = {0};
  if (e && e->body) {
    deamon_packet_body_catverset_t_ body;
    // Copied into a local structure, so the fields are read without relying on the alignment of
    // the received bytes.
    memcpy(&body, e->body, sizeof body);
    // The field may arrive without a terminator. value is one byte longer and zeroed, so it ends
    // in a null even when all of the field is used.
    memcpy(value, body.value, sizeof body.value);
  }
  WriteLog(3, "L3_E007", "SDK will reserve a change of category versionset. next version = %s", value);
  const int r = ReserveCatVersionSet(value);
  char text[128];
  snprintf(text, sizeof text, "Reserved a change of category versionset ... %s\n", outcome(r));
  return send_text(e, r, text) == 0 ? 0 : -1;
}

// The position is the sub-command number the tool sends, so reordering entries changes what
// existing requests do.
const l3_handler_t_ L3Matrix[kSubCommands] = {L3_E000, L3_E001, L3_E002, L3_E003, L3_E004, L3_E005, L3_E006, L3_E007};

}  // namespace

// Gives other files access to send_text, which is local to this one.
int send_extra_response(l2_event_t_ *event, int result, const char *text) { return send_text(event, result, text); }

int MakeMatrixL3(void) {
  L3_Status = 0;
  return 0;
}

int ReleaseMatrixL3(void) { return 0; }

// Returns 0 in every case: a handler's -1 for a failed send is dropped here. An event without a
// header is ignored with no reply. The event is not freed here.
int ActionEventL3(int event_code, int fd, l2_event_t_ *event) {
  if (!event || !event->header) return 0;
  WriteLog(4, "ActionEventL3", "Call L3Matrix[%d][%d]", event_code, L3_Status);
  // With L3_Status at 0, a param1 of 6 runs L3_E006, while 8 or -1 falls outside the table and is
  // refused.
  const int index = L3_Status + event->header->param1;
  if (index < 0 || index >= kSubCommands) {
    // The caller waits for one reply per request: refuse it rather than
    // leave it waiting.
    WriteLog(2, "ActionEventL3", "Unknown tool command = %d , fd = %d", event->header->param1, fd);
    deamon_send_reply(event, KVT1_ERR_INVALIDPARAMETER, 0, nullptr);
    return 0;
  }
  L3Matrix[index](event_code, fd, event);
  return 0;
}
