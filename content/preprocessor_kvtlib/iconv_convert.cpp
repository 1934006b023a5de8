#include "content/preprocessor_kvtlib/iconv_convert.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>

#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/chinese_char.h"
#include "content/kvtext/dl_loader.h"
#include "content/kvtext/trace_log.h"

namespace utils {

namespace {

const char *enc_de[] = {"UTF8", "Cp273", "IBM01141", "iso-8859-1", "ISO8859_16", nullptr};
const char *enc_fr[] = {"UTF8", "Cp037", "Cp297", "Cp863", "iso-8859-1", "ISO8859_15", "ISO8859_16", nullptr};
const char *enc_es[] = {"UTF8", "iso-8859-1", "Cp284", nullptr};
const char *enc_ja[] = {"UTF8", "EUC-JP", "ISO-2022-JP", "SHIFT_JIS", "CP932", nullptr};
const char *enc_zh[] = {"UTF8",   "GB18030", "GBK",        "ISO2022-CN", "ISO-2022-CN-EXT",
                        "GB2312", "Big5",    "Big5_HKSCS", nullptr};
const char *enc_zh_hans[] = {"UTF8", "GB18030", "GBK", "ISO2022-CN", "ISO-2022-CN-EXT", "GB2312", nullptr};
const char *enc_zh_hant[] = {"UTF8", "Big5", "Big5_HKSCS", "ISO2022-CN", "ISO-2022-CN-EXT", nullptr};
const char *enc_ar[] = {"UTF8", "Cp420", "Cp864", "ISO8859_6", "windows-1256", "ASMO_449", nullptr};
const char *enc_he[] = {"UTF8", "CP856", "ISO8859-8", "CP1255", "CP862", "MACHEBREW", nullptr};
const char *enc_ms[] = {"UTF8", "Windows-1252", "ISO-8859-1", nullptr};
const char *enc_ru[] = {"UTF8", "IBM880", "Windows-1251", "KOI8-R", "ISO-8859-5", "Cp866", "MACCYRILLIC", nullptr};

const size_t kWindow = 4095;
const void *const kBadDescriptor = reinterpret_cast<void *>(-1);
const size_t kError = static_cast<size_t>(-1);

struct iconv_fns {
  iconv_open_fn open = nullptr;
  iconv_fn conv = nullptr;
  iconv_close_fn close = nullptr;
};

// The provider, looked up once: it stays loaded for the process anyway.
const iconv_fns *provider() {
  static const iconv_fns fns = [] {
    iconv_fns f;
    if (init_iconv("libiconv.so", &f.open, &f.conv, &f.close) != 0 &&
        init_iconv("libc.so.6", &f.open, &f.conv, &f.close) != 0)
      f = iconv_fns();
    return f;
  }();
  return fns.open ? &fns : nullptr;
}

// A thread's open descriptors by (from, to): opening one loads and
// unloads the conversion's module each time, and a page without a declared
// charset is tried with several. A descriptor is set back to its initial
// state before each use, so it converts as a fresh one would. The least
// recently used one is closed to make room.
class descriptor_cache_t {
 public:
  static constexpr size_t size = 16;
  ~descriptor_cache_t() {
    for (entry_t &e : entries_)
      if (e.fns) e.fns->close(e.cd);
  }
  // A descriptor in its initial state; kBadDescriptor when none opens.
  void *get(const iconv_fns &f, const char *from, const char *to) {
    entry_t *victim = &entries_[0];
    for (entry_t &e : entries_) {
      if (e.fns == &f && e.from == from && e.to == to) {
        e.last_use = ++tick_;
        f.conv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
      if (!e.fns || (victim->fns && e.last_use < victim->last_use)) victim = &e;
    }
    // The names are copied before the open: a copy that cannot be made
    // leaves nothing open.
    std::string from_name(from), to_name(to);
    void *cd = f.open(to, from);
    if (cd == kBadDescriptor) return cd;
    if (victim->fns) victim->fns->close(victim->cd);
    victim->fns = &f;
    victim->cd = cd;
    victim->from.swap(from_name);
    victim->to.swap(to_name);
    victim->last_use = ++tick_;
    return cd;
  }

 private:
  struct entry_t {
    const iconv_fns *fns = nullptr;  // null: a free entry
    void *cd = nullptr;
    std::string from, to;
    uint64_t last_use = 0;
  };
  entry_t entries_[size];
  uint64_t tick_ = 0;
};

// One conversion of in through a fixed window per iconv call, appended to
// out; false on the first call that writes nothing and fails.
// "UTF8", "utf-8", "UTF_8" and the like.
bool names_utf8(const char *name) {
  char plain[8];
  size_t n = 0;
  for (; *name && n < sizeof plain; ++name)
    if (*name != '-' && *name != '_') plain[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*name)));
  return !*name && n == 4 && std::memcmp(plain, "UTF8", 4) == 0;
}

// cut: when not null, input that ends inside a character or shift
// sequence (a page cut short) converts up to that point and *cut is set;
// otherwise such input fails the conversion.
// take: the caller needs in no more when the conversion succeeds, so a
// text that passes as it is moves to out instead of being copied.
bool convert_with(const iconv_fns &f, std::string &in, const char *from, const char *to, std::string &out,
                  bool *cut = nullptr, bool take = false) {
  if (cut) *cut = false;
  // Well-formed UTF-8 comes through a UTF-8 to UTF-8 conversion byte for
  // byte: no need to decode and encode every code point. Anything else
  // (iconv also passes some forms that are not well-formed) goes to iconv.
  if (names_utf8(from) && names_utf8(to) && iconv_t::is_utf8(in)) {
    if (take)
      out.swap(in);
    else
      out = in;
    return true;
  }
  static thread_local descriptor_cache_t descriptors;
  void *cd = descriptors.get(f, from, to);
  if (cd == kBadDescriptor) return false;
  out.clear();
  char buf[kWindow + 1];
  char *ip = &in[0];
  size_t left = in.size();
  bool ok = true;
  while (left > 0) {
    std::memset(buf, 0, sizeof buf);
    char *op = buf;
    size_t out_left = kWindow;
    char *const before = ip;
    errno = 0;
    const size_t r = f.conv(cd, &ip, &left, &op, &out_left);
    const int error = errno;
    const size_t wrote = static_cast<size_t>(op - buf);
    out.append(buf, wrote);
    // A call that moved nothing would only repeat itself.
    if (wrote == 0 && (r == kError || ip == before)) {
      if (cut && r == kError && error == EINVAL) {
        *cut = true;
        break;
      }
      ok = false;
      break;
    }
  }
  if (ok) {
    // A stateful target ends with its reset sequence.
    char *op = buf;
    size_t out_left = kWindow;
    if (f.conv(cd, nullptr, nullptr, &op, &out_left) != kError) out.append(buf, static_cast<size_t>(op - buf));
  }
  return ok;
}

// What this host's iconv makes of one candidate name.
struct probe_t {
  bool known = false;
  bool accepts_all = false;  // every byte 0x00 to 0xFF converts
  bool ascii = false;        // digits and Latin letters read as themselves
  bool latin1 = false;       // every byte reads as the code point of its value
};

probe_t probe(const iconv_fns &f, const std::string &name) {
  probe_t p;
  void *cd = f.open("UTF-8", name.c_str());
  if (cd == kBadDescriptor) return p;
  f.close(cd);
  p.known = true;
  std::string all, out;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  p.accepts_all = convert_with(f, all, name.c_str(), "UTF-8", out);
  if (p.accepts_all) {
    std::string latin1;
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80) {
        latin1.push_back(static_cast<char>(b));
      } else {
        latin1.push_back(static_cast<char>(0xC0 | (b >> 6)));
        latin1.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    p.latin1 = out == latin1;
  }
  std::string ascii = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string expect = ascii;
  p.ascii = convert_with(f, ascii, name.c_str(), "UTF-8", out) && out == expect;
  return p;
}

struct candidate_order_t {
  std::map<std::string, std::vector<std::string>> rows;
  std::string unknown;  // the table's names iconv does not know, blank-separated
};

// The table's rows as tried here. A candidate that accepts every byte wins
// every page that reaches it, so those come after the ones that can refuse
// a page; among them ISO-8859-1 first, as the web's long-standing default,
// and the ones that do not read ASCII as ASCII (EBCDIC) last.
const candidate_order_t &candidate_order() {
  static const candidate_order_t order = [] {
    candidate_order_t o;
    const iconv_fns *f = provider();
    const auto &table = iconv_t::encoding_default_t::shared().rows();
    if (!f) {
      o.rows = table;
      return o;
    }
    std::map<std::string, probe_t> probes;
    std::set<std::string> unknown;
    for (auto &row : table)
      for (auto &name : row.second)
        if (!probes.count(name)) probes[name] = probe(*f, name);
    for (auto &row : table) {
      std::vector<std::string> groups[4];
      for (auto &name : row.second) {
        const probe_t &p = probes[name];
        if (!p.known) {
          if (unknown.insert(name).second) o.unknown += (o.unknown.empty() ? "" : " ") + name;
          continue;
        }
        int g = !p.ascii ? 3 : !p.accepts_all ? 0 : p.latin1 ? 1 : 2;
        groups[g].push_back(name);
      }
      std::vector<std::string> &out = o.rows[row.first];
      for (auto &g : groups) out.insert(out.end(), g.begin(), g.end());
    }
    return o;
  }();
  return order;
}

std::atomic<bool> unknown_logged(false);

}  // namespace

bool iconv_t::is_utf8(const std::string &text) { return utf8_well_formed(text.data(), text.size()); }

iconv_t::encoding_default_t::encoding_default_t() {
  setup_encodings(enc_de, "de");
  setup_encodings(enc_fr, "fr");
  setup_encodings(enc_es, "es");
  setup_encodings(enc_ja, "ja");
  setup_encodings(enc_zh, "zh");
  setup_encodings(enc_zh_hans, "zh_hans");
  setup_encodings(enc_zh_hant, "zh_hant");
  setup_encodings(enc_ar, "ar");
  setup_encodings(enc_he, "he");
  setup_encodings(enc_ms, "ms");
  setup_encodings(enc_ru, "ru");
}

const iconv_t::encoding_default_t &iconv_t::encoding_default_t::shared() {
  static const encoding_default_t encoding_default;
  return encoding_default;
}

void iconv_t::encoding_default_t::setup_encodings(const char **list, std::string key) {
  std::vector<std::string> names;
  for (; *list; ++list) names.push_back(*list);
  encodings_[key] = names;
}

std::vector<std::string> iconv_t::encoding_default_t::row(const std::string &key) const {
  auto it = encodings_.find(key);
  return it == encodings_.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> iconv_t::candidates(const std::string &encodings) {
  const candidate_order_t &order = candidate_order();
  auto it = order.rows.find(encodings);
  return it == order.rows.end() ? std::vector<std::string>() : it->second;
}

std::string iconv_t::convert_auto(std::string contents, std::string encodings, std::string charset, std::string to) {
  try {
    std::vector<std::string> list;
    if (!encodings.empty()) {
      list = candidates(encodings);
      if (uc_debug_enabled_ && !candidate_order().unknown.empty() && !unknown_logged.exchange(true))
        WriteLog(2, "convert_auto", "unknown encodings skipped: %s", candidate_order().unknown.c_str());
    }
    if (!charset.empty()) {
      if (uc_debug_enabled_) WriteLog(4, "convert_auto", "charset = %s. insert [0]", charset.c_str());
      list.insert(list.begin(), charset);
    }
    const bool chinese = encodings == "zh" || encodings == "zh_hant";
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (uc_debug_enabled_)
        WriteLog(4, "convert_auto", "iconv:enc[%d]=%s -> %s", static_cast<int>(i), list[i].c_str(), to.c_str());
      bool ok = contents.empty();
      if (!ok) {
        const iconv_fns *f = provider();
        // Nothing but the return follows a conversion that needs no mapping.
        ok = f && convert_with(*f, contents, list[i].c_str(), to.c_str(), out, nullptr, !chinese);
      }
      if (ok) {
        if (chinese) out = chinese_char_t::convert_to_kantaiji(out, list[i], encodings);
        if (uc_debug_enabled_) WriteLog(4, "convert_auto", "convert_auto() return encoded");
        return out;
      }
    }
    if (chinese) contents = chinese_char_t::convert_to_kantaiji(contents);
    if (uc_debug_enabled_) WriteLog(4, "convert_auto", "convert_auto() return contents");
    return contents;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    // Nothing else may change the caller's result: the page goes on as it came.
    return contents;
  }
}

bool iconv_t::has_shift_bytes(const std::string &text) {
  // Three scans of the whole text beat one test of every byte against a set.
  const char *p = text.data();
  const size_t n = text.size();
  return std::memchr(p, 0x1B, n) || std::memchr(p, 0x0E, n) || std::memchr(p, 0x0F, n);
}

std::string iconv_t::convert_judged(std::string contents, std::string encodings, std::string charset, std::string to,
                                    const judge_t &judge, double *score, bool simplify) {
  if (score) *score = 0;
  try {
    std::vector<std::string> list;
    if (!encodings.empty()) list = candidates(encodings);
    if (!charset.empty()) {
      if (uc_debug_enabled_) WriteLog(4, "convert_auto", "charset = %s. insert [0]", charset.c_str());
      list.insert(list.begin(), charset);
    }
    const bool chinese = simplify && (encodings == "zh" || encodings == "zh_hant");
    const iconv_fns *f = contents.empty() ? nullptr : provider();
    // Text without shift bytes that is well-formed UTF-8 is UTF-8: another
    // reading would only garble what UTF-8 reads.
    const bool plain_utf8 = !contents.empty() && !has_shift_bytes(contents) && is_utf8(contents);
    std::string out, best;
    std::string best_name;
    double best_score = -1;
    bool best_cut = true, found = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (uc_debug_enabled_)
        WriteLog(4, "convert_auto", "iconv:enc[%d]=%s -> %s", static_cast<int>(i), list[i].c_str(), to.c_str());
      bool cut = false;
      if (contents.empty()) {
        out.clear();
      } else if (!f || !convert_with(*f, contents, list[i].c_str(), to.c_str(), out, &cut)) {
        continue;
      }
      // The declared charset, an empty page and a UTF-8 page need no judge.
      const bool decided =
          contents.empty() || (i == 0 && !charset.empty()) || (plain_utf8 && !cut && names_utf8(list[i].c_str()));
      const double s = decided ? 1.0 : judge(out, list[i]);
      // The row's order still counts: a later candidate wins only when it
      // reads clearly better (two code pages that agree on most letters
      // score alike), and one not cut short beats one that is, at a tie.
      if (decided || !found || s > best_score + judge_margin || (s == best_score && best_cut && !cut)) {
        best.swap(out);
        best_name = list[i];
        best_score = s;
        best_cut = cut;
        found = true;
      }
      // Scores are at most 1: past 1 - judge_margin no later candidate can win.
      if (decided || (!best_cut && best_score + judge_margin >= 1.0)) break;
    }
    if (found) {
      if (chinese) best = chinese_char_t::convert_to_kantaiji(best, best_name, encodings);
      if (score) *score = best_score;
      if (uc_debug_enabled_) WriteLog(4, "convert_auto", "convert_auto() return encoded");
      return best;
    }
    if (chinese) contents = chinese_char_t::convert_to_kantaiji(contents);
    if (uc_debug_enabled_) WriteLog(4, "convert_auto", "convert_auto() return contents");
    return contents;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    return contents;
  }
}

}  // namespace utils
