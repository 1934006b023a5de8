// Content configuration: kvt1.conf lines, uc.conf and the settings map.
#include "content/preprocessor_kvtlib/config.h"

#include "content/kvtext/content_messages.h"
#include "content/kvtext/safe_name.h"
#include "content/kvtext/trace_log.h"
#include "kvt1.h"

#include <boost/property_tree/ini_parser.hpp>

#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

// Anything that is not a directory passes, and permission to read is not tested. A later open can
// therefore still fail, which for_each_line treats as a file without lines.
bool is_existing_file(const std::string &path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The key must stand at the first byte, in the same case and with its '='. The rest of the line is
// taken untrimmed, so trailing blanks stay in the value; on a mismatch *value keeps its earlier
// content.
bool starts_with(const std::string &line, const char *key, std::string *value) {
  size_t n = strlen(key);
  if (line.compare(0, n, key) != 0) return false;
  *value = line.substr(n);
  return true;
}

// Every line of kvt1.conf; a file that cannot be opened has none.
template <class F>
void for_each_line(const std::string &path, F f) {
  std::ifstream in(path);
  std::string line;
  while (in.good() && std::getline(in, line)) f(line);
}

// Each search restarts at the beginning, so a match formed by an erase goes too:
// "/var/d/var/data/ata/" becomes "/var/data/" and then empty. An empty what would loop forever.
void remove_all(std::string *text, const std::string &what) {
  size_t at;
  while ((at = text->find(what)) != std::string::npos) text->erase(at, what.size());
}

// A refused value ends the settings build: the handle must not run on a
// database or dictionary other than the one configured.
[[noreturn]] void refuse(const char *key) {
  if (uc_debug_enabled_) WriteLog(1, "make_config_value", UC_MSG_REFUSED_VALUE, key);
  throw content_config_error(std::string("unsafe uc.conf value: ") + key);
}

}  // namespace

// Row keys carry the same "common." names as uc.conf, which lets make_config_value use one key for
// both look-ups.
config_t::config_default_t::config_default_t() {
  struct row {
    const char *lang, *han2zen, *encodings, *split;
  };
  static const row rows[] = {
      {"en", "true", "en", "kind"},    {"de", "false", "de", "symbol"}, {"fr", "false", "fr", "symbol"},
      {"es", "false", "es", "symbol"}, {"ja", "false", "ja", "symbol"}, {"zh", "false", "zh", "symbol"},
      {"ar", "false", "ar", "symbol"}, {"he", "false", "he", "symbol"}, {"ms", "false", "ms", "symbol"},
      {"ru", "false", "ru", "symbol"}, {"C", "false", "C", "symbol"},
  };
  for (const row &r : rows) {
    auto &m = defaults[r.lang];
    m["common.han2zen"] = r.han2zen;
    m["common.encodings"] = r.encodings;
    m["common.split"] = r.split;
  }
}

const config_t::config_default_t &config_t::config_default_t::shared() {
  // Initialisation of a function static is thread-safe, and the object is const, so handles can
  // share it without a lock.
  static const config_default_t config_default;
  return config_default;
}

// Matching is exact and case-sensitive. The fallback decides what an unknown code becomes: the
// init steps pass "" to drop it, make_config_value passes the code itself to keep it.
std::string config_t::get_lang_for_setting(std::string lang, std::string fallback) {
  static const char *const same[] = {"en", "de", "fr", "ja", "zh", "ar", "he", "es", "ms", "ru", "C"};
  for (const char *s : same)
    if (lang == s) return lang;
  if (lang == "iw") return "he";
  return fallback;
}

// For han2zen, encodings and split, a uc.conf value wins over the language's default row, and
// without either the setting is empty. db_path is joined with a '/' and needs none at its end.
std::map<std::string, std::string> config_t::make_config_value(boost::property_tree::ptree *tree, std::string db_path,
                                                               std::string lang) {
  boost::property_tree::ptree empty;
  if (!tree) tree = &empty;
  if (uc_debug_enabled_) WriteLog(4, "make_config_value", UC_MSG_MAKE_CONFIG_VALUE);
  std::string conf_lang = tree->get<std::string>("common.lang", lang);
  // An unlisted code such as "ko" survives here but finds no row below, so its three language
  // settings are empty unless uc.conf gives them.
  conf_lang = get_lang_for_setting(conf_lang, conf_lang);
  if (uc_debug_enabled_) WriteLog(4, "make_config_value", UC_MSG_CONF_LANG, conf_lang.c_str());

  static const std::map<std::string, std::string> no_row;
  const auto &all = config_default_t::shared().defaults;
  auto found = all.find(conf_lang);
  const std::map<std::string, std::string> &row = found == all.end() ? no_row : found->second;
  auto row_value = [&row](const char *key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : it->second;
  };

  std::map<std::string, std::string> out;
  out["html"] = tree->get<std::string>("common.html", "html");
  out["han2zen"] = tree->get<std::string>("common.han2zen", row_value("common.han2zen"));
  out["encodings"] = tree->get<std::string>("common.encodings", row_value("common.encodings"));
  out["split"] = tree->get<std::string>("common.split", row_value("common.split"));

  std::string mecab_dic = tree->get<std::string>("common.mecab_dic", "");
  // Stripping comes before the checks so that they see the text that is really used. With db_path
  // "/opt/kv", "/var/data/dic" ends as "/opt/kv/dic".
  remove_all(&mecab_dic, "/var/data/");
  if (!mecab_dic.empty()) {
    // The value ends up in MeCab's option text: blanks would split it and a
    // leading '-' would read as another option.
    if (!kvtext_name_ok(mecab_dic, true) || mecab_dic[0] == '-' ||
        mecab_dic.find_first_of(" \t\r\n\v\f") != std::string::npos)
      refuse("common.mecab_dic");
    mecab_dic = db_path + "/" + mecab_dic;
  }
  out["mecab_dic"] = mecab_dic;

  std::string db_dir = tree->get<std::string>("common.dbpath", "");
  remove_all(&db_dir, "/var/data/");
  if (!db_dir.empty()) {
    // Slashes are accepted because this is a directory below db_path; common.name must be a single
    // file name.
    if (!kvtext_name_ok(db_dir, true)) refuse("common.dbpath");
    db_dir = db_path + "/" + db_dir;
  }
  std::string name = tree->get<std::string>("common.name", "");
  if (!name.empty() && !kvtext_name_ok(name, false)) refuse("common.name");
  // No separator is added, so dbpath has to end in '/': "db/" and "main" give db_path +
  // "/db/main". With either value empty the key is left out of the map.
  if (!db_dir.empty() && !name.empty()) out["dbfullpath"] = db_dir + name;
  bool out65 = tree->get<std::string>("debug.out65", "false") == "true";

  // This goes to standard output whatever the trace settings are. The first line shows the
  // language passed in, the second the one after common.lang and mapping.
  if (out65) {
    std::cout << "#uc_path_lang:" << lang << std::endl;
    std::cout << "#conf_lang:" << conf_lang << std::endl;
    std::cout << "#han2zen:" << out["han2zen"] << std::endl;
    std::cout << "#encodings:" << out["encodings"] << std::endl;
    std::cout << "#split:" << out["split"] << std::endl;
    std::cout << "#mecab_dic:" << out["mecab_dic"] << std::endl;
  }
  if (uc_debug_enabled_) {
    WriteLog(4, "make_config_value", UC_MSG_CONF_LANG, conf_lang.c_str());
    WriteLog(4, "make_config_value", UC_MSG_HAN2ZEN, out["han2zen"].c_str());
    WriteLog(4, "make_config_value", UC_MSG_ENCODINGS, out["encodings"].c_str());
    WriteLog(4, "make_config_value", UC_MSG_SPLIT, out["split"].c_str());
    WriteLog(4, "make_config_value", UC_MSG_MECAB_DIC, out["mecab_dic"].c_str());
  }
  return out;
}

// The path is tried as a file first, then as a directory holding kvt1.conf. The first miss is
// normal for a directory and logged at level 4; only the second is an error. On failure *completed
// is unchanged.
int uc_config_complete_path(const std::string &path, std::string *completed) {
  if (is_existing_file(path)) {
    *completed = path;
    return 0;
  }
  if (uc_debug_enabled_) WriteLog(4, "init", UC_MSG_FILE_NOT_EXISTS, path.c_str());
  std::string with_name = path + "/kvt1.conf";
  if (!is_existing_file(with_name)) {
    if (uc_debug_enabled_) WriteLog(1, "init", UC_MSG_FILE_NOT_EXISTS, with_name.c_str());
    return KVT1_ERR_FILEOPENFAIL;
  }
  *completed = with_name;
  return 0;
}

int uc_config_init_single(const std::string &path, const std::string *lang, uc_config_paths_t *out) {
  *out = uc_config_paths_t();
  int rc = uc_config_complete_path(path, &out->kvt1_conf);
  if (rc != 0) return rc;
  std::string value;
  for_each_line(out->kvt1_conf, [&](const std::string &line) {
    // A repeated DB_PATH= line replaces the earlier one, so the last counts, even when it is
    // empty.
    if (starts_with(line, "DB_PATH=", &value)) out->db_path = value;
  });
  if (uc_debug_enabled_) WriteLog(4, "init", UC_MSG_DB_PATH, out->db_path.c_str());

  std::string config_path;
  // A language from the caller skips the second pass: UC_CONF_PATH= and UC_LANG= are then ignored,
  // and uc.conf is chosen by language below.
  if (lang) {
    out->lang = config_t::get_lang_for_setting(*lang, "");
  } else {
    bool lang_line = false;
    for_each_line(out->kvt1_conf, [&](const std::string &line) {
      if (starts_with(line, "UC_CONF_PATH=", &value)) {
        config_path = value;
      } else if (starts_with(line, "UC_LANG=", &value)) {
        out->lang = config_t::get_lang_for_setting(value, "");
        // Set even when the code maps to nothing, so an unknown UC_LANG= leaves the language empty
        // and still keeps LANG from being consulted.
        lang_line = true;
      } else if (starts_with(line, "DB_PATH=", &value)) {
        out->db_path = value;
      }
    });
    if (!lang_line) {
      const char *env = getenv("LANG");
      std::string env_lang = env ? env : "";
      // Takes only two letters followed by '_': "ja_JP.UTF-8" gives "ja", while "C" or "en" leaves
      // the language empty.
      if (env_lang.find('_') == 2) out->lang = config_t::get_lang_for_setting(env_lang.substr(0, 2), "");
    }
  }
  if (uc_debug_enabled_) WriteLog(4, "init", UC_MSG_CONFIG_PATH, config_path.c_str());

  if (config_path.empty()) {
    std::string base = out->db_path + "/classifier/uc.conf";
    if (!out->lang.empty()) {
      config_path = base + "." + out->lang;
      if (!is_existing_file(config_path)) {
        if (uc_debug_enabled_) WriteLog(2, "init", UC_MSG_FILE_NOT_FOUND, config_path.c_str());
        // Only the path falls back; out->lang keeps the language, which the caller can still use
        // to pick defaults.
        config_path = base;
      }
    } else {
      config_path = base;
    }
  } else if (config_path[0] != '/') {
    // Relative to the database directory, so the working directory of the
    // calling program cannot decide which uc.conf is read.
    config_path = out->db_path + "/" + config_path;
  }
  if (uc_debug_enabled_) WriteLog(4, "init", UC_MSG_CONFIG_PATH, config_path.c_str());
  // Stored before the check, so the caller has the path even when the init fails. A configured
  // UC_CONF_PATH= that does not exist gets no fallback.
  out->uc_conf = config_path;
  if (!is_existing_file(config_path)) {
    if (uc_debug_enabled_) WriteLog(1, "init", UC_MSG_INIT_FAILED, config_path.c_str());
    return KVT1_ERR_FILEOPENFAIL;
  }
  return 0;
}

// Both outputs are cleared first, so a failure never leaves values of an earlier call.
int uc_config_init_multi(const std::string &path, std::string *kvt1_conf, std::string *extra_dl_lang) {
  kvt1_conf->clear();
  extra_dl_lang->clear();
  int rc = uc_config_complete_path(path, kvt1_conf);
  if (rc != 0) return rc;
  std::string value;
  for_each_line(*kvt1_conf, [&](const std::string &line) {
    if (starts_with(line, "EXTRA_DL_LANG=", &value)) *extra_dl_lang = value;
  });
  if (uc_debug_enabled_) WriteLog(4, "init", UC_MSG_EXTRA_DL_LANG, extra_dl_lang->c_str());
  return 0;
}

void uc_config_read_uc_conf(const std::string &path, boost::property_tree::ptree *tree) {
  // Section and key join with a dot, so lang under [common] is read as "common.lang". A key
  // repeated within a section makes the reader throw.
  boost::property_tree::ini_parser::read_ini(path, *tree);
}
