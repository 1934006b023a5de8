// Feeds arbitrary bytes as a configuration file to the key-value reader,
// with a small key table (a secret, percent-encoded values, a one-byte
// slot, a key of the longest length, a duplicate name) and checks the
// slots against a line-by-line model of the reading rules. The trace log
// is replaced here so every line the reader writes is formatted and a
// secret key's value line is caught.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "kvt1.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct KeySpec {
  std::string name;
  size_t slot_size;
  unsigned flags;
};

const std::vector<KeySpec> &key_specs() {
  static const std::vector<KeySpec> specs = {
      {"HOST", 64, 0},
      {"PORT", 6, 0},
      {"PASSWORD", 32, KV_CONFIG_SECRET},
      {"PROXY_PASSWORD", 48, KV_CONFIG_SECRET | KV_CONFIG_PERCENT_ENCODE},
      {"PROXY_USER", 48, KV_CONFIG_PERCENT_ENCODE},
      {"EMPTY_ONLY", 1, 0},
      {std::string(KV_CONFIG_KEY_MAX, 'K'), 16, 0},
      {"HOST", 8, 0},  // a second entry of a name is never reached
  };
  return specs;
}

bool is_secret_key(const char *name) {
  for (const KeySpec &k : key_specs())
    if ((k.flags & KV_CONFIG_SECRET) && name && k.name == name) return true;
  return false;
}

bool g_secret_logged = false;

bool hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// What tools_url_prcnt_enc leaves as it is.
bool encode_keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && strchr("!'()*-._~", c) != nullptr);
}

// The reading rules, line by line, with the library's own trim and
// encoder. Returns the expected result; expected[i] the expected slot i.
int model(const uint8_t *data, size_t size, std::vector<std::string> &expected) {
  const std::vector<KeySpec> &specs = key_specs();
  size_t pos = 0;
  while (pos < size) {
    size_t nl = pos;
    while (nl < size && data[nl] != '\n') ++nl;
    // Only the first LINE_MAX - 1 bytes of a line count, and a NUL ends
    // the text of the line.
    size_t keep = nl - pos;
    if (keep > KV_CONFIG_LINE_MAX - 1) keep = KV_CONFIG_LINE_MAX - 1;
    std::string line(reinterpret_cast<const char *>(data + pos), keep);
    line = line.c_str();
    pos = nl < size ? nl + 1 : size;

    if (!line.empty() && line[0] == '#') continue;
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (eq > KV_CONFIG_KEY_MAX) return KVT1_ERR_BUFFEROVERFLOW;
    std::vector<char> key(line.begin(), line.begin() + eq);
    key.push_back('\0');
    tools_trim(key.data());
    size_t which = specs.size();
    for (size_t i = 0; i < specs.size(); ++i)
      if (specs[i].name == key.data()) {
        which = i;
        break;
      }
    if (which == specs.size()) continue;
    std::string raw = line.substr(eq + 1);
    std::vector<char> value(KV_CONFIG_LINE_MAX, '\0');
    if (specs[which].flags & KV_CONFIG_PERCENT_ENCODE) {
      if (tools_url_prcnt_enc(raw.c_str(), value.data(), value.size()) < 0) return KVT1_ERR_BUFFEROVERFLOW;
    } else {
      memcpy(value.data(), raw.c_str(), raw.size() + 1);
    }
    tools_trim(value.data());
    if (strlen(value.data()) >= specs[which].slot_size) return KVT1_ERR_BUFFEROVERFLOW;
    expected[which] = value.data();
  }
  return 0;
}

}  // namespace

// The reader's log: each line is formatted in full, and a value line for
// a secret key is remembered.
extern "C" int WriteLog(int, const char *function, const char *format, ...) {
  check(function != nullptr && format != nullptr);
  char text[16384];
  va_list ap;
  va_start(ap, format);
  if (strcmp(format, "%s = [%s]") == 0) {
    va_list copy;
    va_copy(copy, ap);
    const char *key = va_arg(copy, const char *);
    if (is_secret_key(key)) g_secret_logged = true;
    va_end(copy);
  }
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the log levels; the rest is the file.
  const unsigned mode = data[0];
  ++data;
  --size;

  kv_config_options_t options = kv_config_default_options("fuzz_kv_config");
  if (mode & 1) options.value_level = KV_CONFIG_NO_LOG;
  if (mode & 2) options.key_overflow_level = KV_CONFIG_NO_LOG;
  if (mode & 4) options.value_overflow_level = KV_CONFIG_NO_LOG;

  const std::vector<KeySpec> &specs = key_specs();
  // One heap block per slot, of exactly its size, so a write past a slot
  // is seen by the address sanitizer.
  std::vector<char *> slots;
  std::vector<kv_config_key_t> keys;
  for (const KeySpec &k : specs) {
    char *slot = static_cast<char *>(malloc(k.slot_size));
    memset(slot, 0, k.slot_size);
    slots.push_back(slot);
    keys.push_back(kv_config_key_t{k.name.c_str(), slot, k.slot_size, k.flags});
  }
  // A table row without a name is passed over.
  keys.push_back(kv_config_key_t{nullptr, nullptr, 0, 0});

  std::vector<uint8_t> copy(data, data + size);
  FILE *fp = size ? fmemopen(copy.data(), size, "r") : fopen("/dev/null", "r");
  check(fp != nullptr);
  g_secret_logged = false;
  const int r = kv_config_read_stream(fp, keys.data(), keys.size(), &options);
  fclose(fp);

  std::vector<std::string> expected(specs.size());
  const int want = model(data, size, expected);
  check(r == want);
  check(!g_secret_logged);
  for (size_t i = 0; i < specs.size(); ++i) {
    const char *slot = slots[i];
    check(memchr(slot, '\0', specs[i].slot_size) != nullptr);
    check(expected[i] == slot);
    const size_t n = strlen(slot);
    if (n > 0) {
      // Trimmed, and within one line.
      check((unsigned char)slot[0] > 0x20 && (unsigned char)slot[n - 1] > 0x20);
      check(strchr(slot, '\r') == nullptr && strchr(slot, '\n') == nullptr);
    }
    if (specs[i].flags & KV_CONFIG_PERCENT_ENCODE) {
      for (size_t j = 0; j < n; ++j) {
        if (slot[j] == '%') {
          check(j + 2 < n && hex_upper(slot[j + 1]) && hex_upper(slot[j + 2]));
          j += 2;
        } else {
          check(encode_keeps((unsigned char)slot[j]));
        }
      }
    }
    // The number and switch readings of any value.
    (void)kv_config_number(slot);
    check(kv_config_in_range(slot, 0, 65535) == 0 || kv_config_number(slot) >= 0);
    check(kv_config_is_on(slot) == (strcmp(slot, "1") == 0));
  }
  for (char *slot : slots) free(slot);

  // The path helpers with the first line of the input as the
  // configuration path, into buffers that are too small and big enough.
  std::string conf_path(reinterpret_cast<const char *>(data), size);
  conf_path = conf_path.substr(0, conf_path.find('\n')).c_str();
  for (size_t out_size : {size_t(1), size_t(8), size_t(KV_CONFIG_PATH_MAX)}) {
    std::vector<char> out(out_size, 'x');
    int a = kv_config_conf_file_path(conf_path.c_str(), "kvt1.conf", out.data(), out.size());
    check(memchr(out.data(), '\0', out.size()) != nullptr);
    check(a == 0 || (a == KVT1_ERR_BUFFEROVERFLOW && out[0] == '\0'));
    int b = kv_config_conf_dir(conf_path.c_str(), out.data(), out.size());
    check(memchr(out.data(), '\0', out.size()) != nullptr);
    check(b == 0 || (b == KVT1_ERR_BUFFEROVERFLOW && out[0] == '\0'));
    int c = kv_config_sibling_file_path(conf_path.c_str(), "properties.conf", out.data(), out.size());
    check(memchr(out.data(), '\0', out.size()) != nullptr);
    check(c == 0 || (c == KVT1_ERR_BUFFEROVERFLOW && out[0] == '\0'));
  }
  return 0;
}
