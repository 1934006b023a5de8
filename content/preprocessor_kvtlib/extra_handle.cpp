// The content handles.
#include "content/preprocessor_kvtlib/extra_handle.h"

#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "content/categorizer_kvtlib/split_text.h"
#include "content/kvtext/extra1_messages.h"
#include "content/preprocessor_kvtlib/html_parse.h"
#include "content/preprocessor_kvtlib/iconv_convert.h"
#include "content/preprocessor_kvtlib/strip_html.h"
#include "kvt1_language_detection.h"

namespace {

bool is_existing_file(const std::string &path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A category number: a whole decimal int, else -1.
int category_number(const std::string &value) {
  errno = 0;
  char *end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) return -1;
  return int(n);
}

// A short page is repeated until the classifier sees at least this much.
constexpr size_t kMinimumPage = 8192;

}  // namespace

namespace {

// The detector's code for a text; false when it reports a failure.
bool detect(const char *text, std::string *code) {
  char buffer[128] = {0};
  double score = 0.0;
  if (kvt1_language_detection(nullptr, text, 0, buffer, &score) != 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  *code = buffer;
  return true;
}

// The words of a stripped text that hold a byte above ASCII.
std::vector<std::string> non_ascii_words(const std::string &words) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < words.size()) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    bool high = false;
    for (size_t i = at; i < end && !high; ++i) high = static_cast<unsigned char>(words[i]) >= 0x80;
    if (high) out.emplace_back(words, at, end - at);
    at = end + 1;
  }
  return out;
}

// What of a converted page the judge reads: its head is enough to tell a
// reading, and the words in the page's own script tell its encoding (the
// commands and names around them would outvote it).
constexpr size_t kJudgedHead = 64 * 1024;
constexpr size_t kChunkWords = 16;
constexpr size_t kChunks = 16;

std::vector<std::string> judged_words(const std::string &converted) {
  std::string words;
  extra1_strip_utf8(converted.size() > kJudgedHead ? converted.substr(0, kJudgedHead) : converted, words);
  return non_ascii_words(words);
}

// Whether a text holds a character of the Box Drawing block (U+2500 to
// U+257F, E2 94 80 to E2 95 BF in UTF-8): what a double-byte page becomes
// when read as KOI8-R, and no language's running text.
bool has_box_drawing(const std::string &text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xE2 &&
        (static_cast<unsigned char>(text[i + 1]) == 0x94 || static_cast<unsigned char>(text[i + 1]) == 0x95)) {
      return true;
    }
  }
  return false;
}

// How well words read as a language: the detector's score for it on
// chunks of the words, averaged (0 for a chunk it gives another language,
// or that holds box-drawing characters: the detector reads the letters
// around them as the language of their script).
// One detection over all the words saturates near 1 for a garbled reading
// too; chunks that each must be the language tell the two apart.
double reading_score(const std::vector<std::string> &words, const std::string &lang) {
  if (words.empty()) return 0;
  double total = 0;
  size_t chunks = 0;
  std::string text;
  for (size_t at = 0; at < words.size() && chunks < kChunks; at += kChunkWords, ++chunks) {
    text.clear();
    for (size_t i = at; i < words.size() && i < at + kChunkWords; ++i) {
      if (!text.empty()) text += ' ';
      text += words[i];
    }
    char code[16] = {0};
    double score = 0;
    langdetect_detect_with_score(text.data(), uint32_t(text.size()), code, &score);
    code[sizeof code - 1] = '\0';
    if (kvt1_extra_handle_m_impl_t::serves(lang, code) && !has_box_drawing(text)) total += score;
  }
  return total / double(chunks);
}

}  // namespace

// ---- single-language handle ----

kvt1_extra_handle_t *kvt1_extra_handle_t::create() {
  if (uc_debug_enabled_) WriteLog(3, "create", UC_MSG_CREATE_SINGLE);
  return new kvt1_extra_handle_impl_t();
}

kvt1_extra_handle_impl_t::kvt1_extra_handle_impl_t() : categorizer(uc_simple_categorizer_t::create()) {}

kvt1_extra_handle_impl_t::~kvt1_extra_handle_impl_t() {
  delete categorizer;
  if (uc_debug_enabled_) WriteLog(4, "~kvt1_extra_handle_impl_t", UC_MSG_DESTROY_SINGLE);
}

int kvt1_extra_handle_impl_t::init(const char *path, int, const char *language) {
  uc_config_paths_t paths;
  std::string given = language ? language : "";
  int rc = uc_config_init_single(path ? path : "", language ? &given : nullptr, &paths);
  db_path = paths.db_path;
  lang = paths.lang;
  config_path = paths.uc_conf;
  return rc;
}

int kvt1_extra_handle_impl_t::begin() {
  if (!is_existing_file(config_path)) {
    if (uc_debug_enabled_) WriteLog(1, "begin", UC_MSG_BEGIN_NO_FILE, config_path.c_str());
    return KVT1_ERR_FILEOPENFAIL;
  }
  boost::property_tree::ptree tree;
  uc_config_read_uc_conf(config_path, &tree);
  context_t fresh;
  std::map<std::string, std::string> values = config_t::make_config_value(&tree, db_path, lang);
  fresh.insert(values.begin(), values.end());
  settings = fresh;
  categories.clear();
  if (auto section = tree.get_child_optional("category")) {
    for (const auto &entry : *section) {
      const std::string value = entry.second.data();
      if (value.empty()) continue;
      categories[entry.first] = category_number(value);
    }
  }
  const std::string dbfullpath = settings["dbfullpath"];
  if (uc_debug_enabled_) WriteLog(4, "begin", UC_MSG_DBFULLPATH, dbfullpath.c_str());
  categorizer->initialize(dbfullpath, true, tracer);
  begun_ = true;
  // The categoriser goes on without a database, or with one whose list it
  // could not read; a handle on it would call every page uncategorised.
  const auto *impl = static_cast<uc_simple_categorizer_impl_t *>(categorizer);
  if (!impl->db || impl->db->category_count() == 0) {
    if (uc_debug_enabled_)
      WriteLog(1, "begin", UC_MSG_DB_OPEN_FAILED, dbfullpath.empty() ? "(none)" : (dbfullpath + ".cat").c_str());
    categorizer->finalize(tracer);
    begun_ = false;
    return KVT1_ERR_FILEOPENFAIL;
  }
  return 0;
}

int kvt1_extra_handle_impl_t::end(int) {
  // Ending a handle that never began (or ended already) has nothing to close.
  if (!begun_) return 0;
  begun_ = false;
  categorizer->finalize(tracer);
  return 0;
}

std::string kvt1_extra_handle_impl_t::encodings() { return settings["encodings"]; }

double kvt1_extra_handle_impl_t::convert_page(const std::string &page, std::string *converted) {
  double score = 0;
  const std::string language = lang;
  *converted = html_parse_t::convert_judged(
      page, encodings(),
      [&language](const std::string &text, const std::string &) { return reading_score(judged_words(text), language); },
      &score);
  return score;
}

void kvt1_extra_handle_impl_t::strip_page(const std::string &page, std::string *words) {
  std::string converted;
  convert_page(page, &converted);
  extra1_strip_utf8(converted, *words);
}

int kvt1_extra_handle_impl_t::check_contents(const char *text, int, category_result_ex1_s *result) {
  if (!text || !result) return KVT1_ERR_INVALIDVALUE;
  std::string page = html_parse_t::convert_auto(text, settings["encodings"]);
  if (!page.empty() && page.size() < kMinimumPage) {
    // n bytes become 2n + 1 at each step; built once at its final size.
    size_t n = page.size();
    while (n < kMinimumPage) n = 2 * n + 1;
    std::string grown;
    grown.reserve(n);
    grown = page;
    while (grown.size() < kMinimumPage) {
      const size_t half = grown.size();
      grown += ' ';
      grown.append(grown, 0, half);
    }
    page.swap(grown);
  }
  settings["input_string"].swap(page);
  const category_result_list list = categorizer->exec_categorizer_classify(&settings, tracer);
  if (list.empty()) {
    result->count = 0;
    return 0;
  }
  for (const auto &pair : list[0].second) {
    auto found = categories.find(pair.second);
    if (found == categories.end() || found->second < 1) continue;
    result->category[0] = found->second;
    result->score[0] = int(100.0 * pair.first);
    result->count = 1;
    return 0;
  }
  result->count = 0;
  return 0;
}

// ---- multi-language handle ----

kvt1_extra_handle_t *kvt1_extra_handle_m_t::create() {
  if (uc_debug_enabled_) WriteLog(3, "create", UC_MSG_CREATE_MULTI);
  return new kvt1_extra_handle_m_impl_t();
}

kvt1_extra_handle_m_impl_t::kvt1_extra_handle_m_impl_t() {}

kvt1_extra_handle_m_impl_t::~kvt1_extra_handle_m_impl_t() {
  if (uc_debug_enabled_) WriteLog(4, "~kvt1_extra_handle_m_impl_t", UC_MSG_DESTROY_MULTI);
  for (auto &entry : handles) delete entry.second;
  handles.clear();
}

int kvt1_extra_handle_m_impl_t::init(const char *path, int options, const char *) {
  const std::string given = path ? path : "";
  std::string completed;
  int rc = uc_config_init_multi(given, &completed, &extra_dl_lang);
  if (rc != 0) return rc;
  // uc_config_init_multi has traced the value.
  const std::vector<std::string> keys = _split_csv(extra_dl_lang.cbegin(), extra_dl_lang.cend(), ',', '"');
  for (const std::string &key : keys) {
    std::unique_ptr<kvt1_extra_handle_t> handle(kvt1_extra_handle_t::create());
    if (handle->init(path, options, key.c_str()) != 0) {
      if (uc_debug_enabled_) WriteLog(1, "init", UC_MSG_INIT_LANG_FAILED, key.c_str());
      continue;
    }
    kvt1_extra_handle_t *&slot = handles[key];
    delete slot;  // the handle made last for a key wins
    slot = handle.release();
  }
  if (handles.empty()) {
    if (uc_debug_enabled_) WriteLog(1, "init", UC_MSG_INIT_ALL_FAILED);
    return KVT1_ERR_FILEOPENFAIL;
  }
  return 0;
}

int kvt1_extra_handle_m_impl_t::begin() {
  for (auto it = handles.begin(); it != handles.end();) {
    int rc;
    try {
      rc = it->second->begin();
    } catch (const std::bad_alloc &) {
      throw;  // the destructor frees every handle
    } catch (...) {
      // A malformed uc.conf of one language leaves that language out.
      rc = KVT1_ERR_INTERNAL;
    }
    if (rc == 0) {
      ++it;
      continue;
    }
    if (uc_debug_enabled_) WriteLog(1, "begin", UC_MSG_BEGIN_LANG_FAILED, it->first.c_str());
    delete it->second;
    it = handles.erase(it);
  }
  if (handles.empty()) {
    if (uc_debug_enabled_) WriteLog(1, "begin", UC_MSG_BEGIN_ALL_FAILED);
    return KVT1_ERR_FILEOPENFAIL;
  }
  return 0;
}

int kvt1_extra_handle_m_impl_t::end(int options) {
  for (auto &entry : handles) {
    try {
      entry.second->end(options);
    } catch (...) {
      // Every handle is still freed below.
    }
  }
  for (auto &entry : handles) delete entry.second;
  handles.clear();
  return 0;
}

bool kvt1_extra_handle_m_impl_t::serves(const std::string &key, const std::string &detected) {
  if (key == detected) return true;
  // Chinese is detected as "zh-cn" or "zh-tw"; a "zh" handle serves both.
  return key == "zh" && (detected == "zh-cn" || detected == "zh-tw");
}

kvt1_extra_handle_t *kvt1_extra_handle_m_impl_t::choose(const std::string &detected, bool trace) {
  trace = trace && uc_debug_enabled_;
  auto found = handles.find(detected);
  if (found == handles.end() && (detected == "zh-cn" || detected == "zh-tw")) found = handles.find("zh");
  if (found != handles.end()) {
    if (trace) WriteLog(4, "check_contents", UC_MSG_TARGET_0, detected.c_str());
    return found->second;
  }
  if (trace) WriteLog(4, "check_contents", UC_MSG_TARGET_1, detected.c_str());
  found = handles.find("en");
  if (found != handles.end()) {
    if (trace) WriteLog(4, "check_contents", UC_MSG_TARGET_2, "en");
    return found->second;
  }
  if (trace) WriteLog(4, "check_contents", UC_MSG_TARGET_3, "en");
  if (!handles.empty()) return handles.begin()->second;
  return nullptr;
}

int kvt1_extra_handle_m_impl_t::check_contents(const char *text, int options, category_result_ex1_s *result) {
  if (!text || !result) return KVT1_ERR_INVALIDVALUE;
  if (uc_debug_enabled_) WriteLog(4, "check_contents", UC_MSG_CHECK_MULTI);
  std::string detected;
  if (!detect(text, &detected)) return KVT1_ERR_INTERNAL;
  if (uc_debug_enabled_) WriteLog(4, "check_contents", UC_MSG_DETECTED, detected.c_str());
  kvt1_extra_handle_t *handle = choose(detected, true);
  if (!handle) {
    if (uc_debug_enabled_) WriteLog(1, "check_contents", UC_MSG_NO_TARGET, detected.c_str());
    return KVT1_ERR_FILEOPENFAIL;
  }
  return handle->check_contents(text, options, result);
}

std::string kvt1_extra_handle_m_impl_t::convert_page(const std::string &page) {
  const std::string declared = html_parse_t::convert_auto(page, "C");
  if (!extra1_is_utf8(declared) || utils::iconv_t::has_shift_bytes(declared)) {
    // Without a declared charset, a page is in its language's encoding:
    // each language's candidates are tried, and of the conversions the
    // one whose words read best as the language of the candidates' row
    // wins (single-byte candidates accept any bytes, and multi-byte ones
    // each other's, so converting alone proves nothing). A candidate that
    // stands in several rows is stripped once. The reading stays in the
    // page's own characters: the chosen handle maps them as it converts.
    std::map<std::string, std::vector<std::string>> words_of;
    std::set<std::pair<std::string, std::string>> tried;
    std::string best;
    double best_score = 0;
    for (auto &entry : handles) {
      auto *single = dynamic_cast<kvt1_extra_handle_impl_t *>(entry.second);
      if (!single) continue;
      const std::string key = single->encodings(), language = entry.first;
      if (!tried.insert({key, language}).second) continue;
      double score = 0;
      std::string converted = html_parse_t::convert_judged(
          page, key,
          [&](const std::string &text, const std::string &encoding) {
            auto found = words_of.find(encoding);
            if (found == words_of.end()) found = words_of.emplace(encoding, judged_words(text)).first;
            return reading_score(found->second, language);
          },
          &score, false);
      // Languages in key order, a later one by the same margin as the
      // candidates of one row.
      if (score > (best_score > 0 ? best_score + utils::iconv_t::judge_margin : 0) && extra1_is_utf8(converted)) {
        best_score = score;
        best.swap(converted);
      }
      if (best_score + utils::iconv_t::judge_margin >= 1.0) break;  // no later language can beat it
    }
    if (best_score > 0) return best;
  }
  return declared;
}

int kvt1_extra_handle_m_impl_t::check_page(const std::string &page, int options, category_result_ex1_s *result) {
  std::string words;
  extra1_strip_utf8(convert_page(page), words);
  return check_contents(words.c_str(), options, result);
}
