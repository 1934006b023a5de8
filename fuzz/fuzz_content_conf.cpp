// uc.conf and kvt1.conf of the content library on arbitrary text: the INI
// reader, the settings built from it, and the kvt1.conf steps of init.
#include "content/preprocessor_kvtlib/config.h"
#include "fuzz/fuzz_scratch.h"

#include <boost/property_tree/ini_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string &work_dir() { return kvt1fuzz::scratch_dir("content_conf"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::ini_parser::read_ini(in, tree);
  } catch (const boost::property_tree::ptree_error &) {
    tree.clear();
  }
  for (const char *lang : {"en", "ja", "C", ""}) {
    try {
      config_t::make_config_value(&tree, "/opt/db", lang);
    } catch (const content_config_error &) {
    }
  }
  const std::string conf = work_dir() + "/kvt1.conf";
  {
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out << text;
  }
  uc_config_paths_t paths;
  uc_config_init_single(conf, nullptr, &paths);
  std::string completed, langs;
  uc_config_init_multi(conf, &completed, &langs);
  return 0;
}
