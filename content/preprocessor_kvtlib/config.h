/* Content configuration: the settings context_t of a handle, the
 * per-language defaults, uc.conf to settings, and the kvt1.conf steps of
 * the handles' init. */
#ifndef KVT1_CONTENT_CONFIG_H
#define KVT1_CONTENT_CONFIG_H

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

/* The settings of one handle or one strip. Stages read keys through the
 * map's subscript: a missing key reads (and is added) as empty. */
struct context_t : std::map<std::string, std::string> {
  std::ostringstream *output_stream = nullptr;
  std::istream *input_stream = nullptr;
};

/* A uc.conf value refused because it would change where a file is read. */
class content_config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class config_t {
 public:
  struct config_default_t {
    std::map<std::string, std::map<std::string, std::string>> defaults;
    config_default_t();
    /* Built on first use, read-only afterwards. */
    static const config_default_t &shared();
  };

  static std::string get_lang_for_setting(std::string lang, std::string fallback);
  /* Throws content_config_error for a dbpath, name or mecab_dic value
   * that is unsafe as a path (logged at level 1 first). */
  static std::map<std::string, std::string> make_config_value(boost::property_tree::ptree *tree, std::string db_path,
                                                              std::string lang);
};

/* What a single-language init finds. */
struct uc_config_paths_t {
  std::string kvt1_conf;  // the completed kvt1.conf path
  std::string db_path;    // DB_PATH= as written
  std::string lang;       // mapped language, possibly empty
  std::string uc_conf;    // the uc.conf to read
};

/* The kvt1.conf path from a file or directory path: 0, or
 * KVT1_ERR_FILEOPENFAIL when neither names an existing file. */
int uc_config_complete_path(const std::string &path, std::string *completed);

/* The configuration steps of a single-language init; lang null when the
 * caller gave no language. 0 or KVT1_ERR_FILEOPENFAIL. A relative
 * UC_CONF_PATH= counts from DB_PATH, never from the working directory. */
int uc_config_init_single(const std::string &path, const std::string *lang, uc_config_paths_t *out);

/* The configuration steps of a multi-language init: the completed path
 * and the last EXTRA_DL_LANG= value, unsplit. 0 or KVT1_ERR_FILEOPENFAIL. */
int uc_config_init_multi(const std::string &path, std::string *kvt1_conf, std::string *extra_dl_lang);

/* Reads uc.conf into a tree with the INI reader; throws its errors. */
void uc_config_read_uc_conf(const std::string &path, boost::property_tree::ptree *tree);

#endif
