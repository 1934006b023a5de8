// The key-value configuration reader shared by every kvt1.conf and
// properties.conf reader.
#include "common/kv_config.h"

#include "common/kv_config_messages.h"

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "kvt1.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts null options as well as a null function name, so log calls need no check of their own.
const char *fn(const kv_config_options_t *o) { return o && o->function ? o->function : KV_CONFIG_FN_DEFAULT; }

// KV_CONFIG_NO_LOG is -1, so a negative level means silence.
bool logs(int level) { return level >= 0; }

// Reads one line into buf (at most size - 1 bytes, the line feed kept
// when it fits). The rest of a longer line is read and dropped, so its
// tail never counts as a line of its own, also when a NUL byte comes
// before the cut. False at end of file.
bool read_line(FILE *fp, char *buf, size_t size) {
  size_t n = 0;
  bool any = false;
  int c;
  while ((c = getc(fp)) != EOF) {
    any = true;
    // Keeps the last byte for the NUL. Once the buffer is full, reading continues without storing
    // until the line feed.
    if (n < size - 1) buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  // Tells an empty line from end of file, and still delivers a last line that has no line feed.
  return any;
}

// The first entry wins when a name occurs twice in the table; entries with a null name are
// skipped.
const kv_config_key_t *find_key(const kv_config_key_t *keys, size_t count, const char *name) {
  for (size_t i = 0; i < count; ++i)
    if (keys[i].name && strcmp(keys[i].name, name) == 0) return &keys[i];
  return nullptr;
}

}  // namespace

extern "C" {

kv_config_options_t kv_config_default_options(const char *function) {
  kv_config_options_t o;
  o.function = function;
  o.open_fail_level = 1;
  o.kind = KV_CONFIG_KIND_CONFIG;
  o.key_overflow_level = 1;
  o.value_overflow_level = 4;
  o.value_level = 4;
  return o;
}

int kv_config_open(const char *path, const kv_config_options_t *options, FILE **out) {
  if (out) *out = nullptr;
  FILE *fp = path ? fopen(path, "re") : nullptr;
  if (!fp) {
    // errno is read before any other call can change it. A null path never reaches fopen, so
    // EINVAL stands in.
    int err = path ? errno : EINVAL;
    if (!options || logs(options->open_fail_level))
      WriteLog(options ? options->open_fail_level : 1, fn(options), KV_CONFIG_MSG_OPEN_FAILED, path ? path : "", err,
               strerror(err));
    return KVT1_ERR_FILEOPENFAIL;
  }
  if (options && options->kind) WriteLog(3, fn(options), KV_CONFIG_MSG_START, options->kind, path);
  // On success the caller owns the stream and must close it. Without an out pointer the call only
  // tests that the file opens.
  if (out)
    *out = fp;
  else
    fclose(fp);
  return 0;
}

int kv_config_read_stream(FILE *fp, const kv_config_key_t *keys, size_t key_count, const kv_config_options_t *options) {
  if (!fp) return KVT1_ERR_FILEOPENFAIL;
  const kv_config_options_t defaults = kv_config_default_options(nullptr);
  const kv_config_options_t *o = options ? options : &defaults;
  static_assert(KV_CONFIG_LINE_MAX > KV_CONFIG_KEY_MAX, "line holds a key");
  char line[KV_CONFIG_LINE_MAX];
  char encoded[KV_CONFIG_LINE_MAX];
  unsigned long line_number = 0;
  while (read_line(fp, line, sizeof line)) {
    ++line_number;
    // Tested before any trimming: a '#' after a leading blank does not make a comment.
    if (line[0] == '#') continue;
    // strcspn returns the full length when the character is absent, so the NUL then merely
    // overwrites itself. Cutting at both handles CRLF and LF files alike.
    line[strcspn(line, "\r")] = '\0';
    line[strcspn(line, "\n")] = '\0';
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
    char *eq = strchr(line, '=');
    if (!eq) continue;
    // Measured before trimming, so blanks around the key count towards the limit.
    const size_t key_length = static_cast<size_t>(eq - line);
    if (key_length > KV_CONFIG_KEY_MAX) {
      if (logs(o->key_overflow_level)) {
        // Not the line: a mistyped key may share it with a password.
        char subject[64];
        // The longest subject is 5 + 20 + 6 + 16 + 3 = 50 characters with a 20-digit line number,
        // which fits in 64.
        snprintf(subject, sizeof subject, KV_CONFIG_KEY_OVERFLOW_SUBJECT, line_number, KV_CONFIG_KEY_OVERFLOW_SHOWN,
                 line);
        WriteLog(o->key_overflow_level, fn(o), KV_CONFIG_MSG_KEY_OVERFLOW, subject, static_cast<int>(key_length));
      }
      return KVT1_ERR_BUFFEROVERFLOW;
    }
    *eq = '\0';
    char *key = tools_trim(line);
    const kv_config_key_t *k = find_key(keys, key_count, key);
    if (!k) continue;
    char *value = eq + 1;
    if (k->flags & KV_CONFIG_PERCENT_ENCODE) {
      // An encoding that does not fit the line buffer is far longer than
      // any slot.
      if (tools_url_prcnt_enc(value, encoded, sizeof encoded) < 0) {
        if (logs(o->value_overflow_level))
          WriteLog(o->value_overflow_level, fn(o), KV_CONFIG_MSG_VALUE_OVERFLOW, key, static_cast<int>(sizeof encoded));
        return KVT1_ERR_BUFFEROVERFLOW;
      }
      // The encoded text has its own buffer because key still points into line and is needed for
      // the log calls below.
      value = encoded;
    }
    tools_trim(value);
    const size_t value_length = strlen(value);
    // The slot must also hold the NUL: a 64-byte slot takes 63 characters and refuses 64. A table
    // entry without a slot fails in the same way.
    if (!k->slot || value_length >= k->slot_size) {
      if (logs(o->value_overflow_level))
        WriteLog(o->value_overflow_level, fn(o), KV_CONFIG_MSG_VALUE_OVERFLOW, key, static_cast<int>(value_length));
      return KVT1_ERR_BUFFEROVERFLOW;
    }
    // The + 1 copies the terminator, so a shorter later value fully replaces a longer earlier one.
    memcpy(k->slot, value, value_length + 1);
    if (!(k->flags & KV_CONFIG_SECRET) && logs(o->value_level))
      WriteLog(o->value_level, fn(o), KV_CONFIG_MSG_VALUE, key, value);
  }
  return 0;
}

int kv_config_read(const char *path, const kv_config_key_t *keys, size_t key_count,
                   const kv_config_options_t *options) {
  FILE *fp = nullptr;
  int r = kv_config_open(path, options, &fp);
  if (r != 0) return r;
  r = kv_config_read_stream(fp, keys, key_count, options);
  // Reached whether the read succeeded or stopped early, so the stream is closed either way.
  fclose(fp);
  return r;
}

int kv_config_conf_file_path(const char *conf_path, const char *name, char *out, size_t out_size) {
  if (!out || out_size == 0) return KVT1_ERR_BUFFEROVERFLOW;
  out[0] = '\0';
  if (!conf_path) conf_path = "";
  // With name "kvt1.conf", an existing directory "/a/conf" gives "/a/conf/kvt1.conf". A path that
  // is no existing directory is taken as the file itself, whether or not that file exists.
  int n = tools_dir_exists(conf_path) ? snprintf(out, out_size, "%s/%s", conf_path, name ? name : "")
                                      : snprintf(out, out_size, "%s", conf_path);
  // snprintf returns the length it wanted, so n equal to out_size already means a cut. The output
  // is emptied so that no caller opens a truncated path.
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    out[0] = '\0';
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  return 0;
}

int kv_config_conf_dir(const char *conf_path, char *out, size_t out_size) {
  if (!out || out_size == 0) return KVT1_ERR_BUFFEROVERFLOW;
  out[0] = '\0';
  if (!conf_path) conf_path = "";
  const char *dir = tools_dir_exists(conf_path) ? conf_path : tools_extract_file_path(conf_path);
  int n = snprintf(out, out_size, "%s", dir);
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    out[0] = '\0';
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  return 0;
}

int kv_config_sibling_file_path(const char *conf_path, const char *name, char *out, size_t out_size) {
  // The directory is built here first, so it must fit KV_CONFIG_PATH_MAX even when out is larger.
  char dir[KV_CONFIG_PATH_MAX];
  int r = kv_config_conf_dir(conf_path, dir, sizeof dir);
  if (r != 0) {
    // kv_config_conf_dir emptied only the local buffer, so out is cleared here to match the other
    // failures.
    if (out && out_size) out[0] = '\0';
    return r;
  }
  if (!out || out_size == 0) return KVT1_ERR_BUFFEROVERFLOW;
  int n = snprintf(out, out_size, "%s/%s", dir, name ? name : "");
  if (n < 0 || static_cast<size_t>(n) >= out_size) {
    out[0] = '\0';
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  return 0;
}

// Reading stops at the first character that is no digit, so "80x" is 80; null reads as 0.
long kv_config_number(const char *value) { return value ? strtol(value, nullptr, 10) : 0; }

// Text without a number counts as 0, so it passes a range that includes 0 and fails one starting
// at 1.
int kv_config_in_range(const char *value, long low, long high) {
  long n = kv_config_number(value);
  return n >= low && n <= high ? 1 : 0;
}

// Compares text, not the number: "01" and "1 " are both off.
int kv_config_is_on(const char *value) { return value && value[0] == '1' && value[1] == '\0' ? 1 : 0; }

}  // extern "C"
