// scripts/include_circles.py over small trees of its own: a circle between
// two areas or two daemon modules fails the check and is named with the
// include lines that make it; includes that only go down pass.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;

// The script reads its areas from this table. The `not/` row stands under another heading and must
// not count: the layered case expects 3 areas, and a fourth would change that line.
const char kAreas[] =
    "# Architecture\n\n## Areas and what links them\n\n| directory | library | holds |\n|---|---|---|\n"
    "| `low/` | - | - |\n| `high/` | - | - |\n| `src/linux/kvt1d/` | - | - |\n\n## Prefixes\n\n"
    "| `not/` | an area only in another table |\n";

// Each string in `said` is looked up on its own in the script's standard output, so their order
// and the text around them are not checked.
struct tree_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files; /* path, text */
  int status;
  std::vector<std::string> said;
};

// Returns void because ASSERT_EQ needs it; a failure leaves this function only, and the caller
// carries on. Files may share a directory, which `mkdir -p` accepts. Paths go to the shell in
// single quotes, so they must not contain one.
void write_tree(const std::string &root, const std::vector<std::pair<std::string, std::string>> &files) {
  for (const auto &f : files) {
    const std::string path = root + "/" + f.first;
    const std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(path) << f.second;
  }
}

TEST(IncludeCircles, CirclesFailWithTheirIncludeLinesAndLayeredTreesPass) {
  const tree_case cases[] = {
      {"layered areas and modules",
       {{"low/base.h", "#include <vector>\n"},
        {"low/base.cpp", "#include \"low/base.h\"\n#include \"base.h\"\n"},
        {"high/top.cpp", "#include \"low/base.h\"\n#include \"not/there.h\"\n"},
        {"src/linux/kvt1d/L1.h", "#include \"src/linux/kvt1d/L2.h\"\n"},
        {"src/linux/kvt1d/L1.cpp", "#include \"src/linux/kvt1d/L1.h\"\n#include \"src/linux/kvt1d/iface.h\"\n"},
        {"src/linux/kvt1d/L2.h", "#include \"low/base.h\"\n"},
        {"src/linux/kvt1d/L2.cpp", "#include \"src/linux/kvt1d/L2.h\"\n#include \"src/linux/kvt1d/iface.h\"\n"},
        {"src/linux/kvt1d/iface.h", "\n"}},
       0,
       {"no circle among 3 areas"}},
      {"a lower area that includes a higher one",
       {{"low/base.h", "\n"},
        {"low/base.cpp", "#include \"low/base.h\"\n  #  include \"high/top.h\"\n"},
        {"high/top.h", "#include \"low/base.h\"\n"}},
       1,
       {"include circle among areas: high/, low/", "low/base.cpp:2 includes high/top.h",
        "high/top.h:1 includes low/base.h"}},
      {"two daemon modules through their sources",
       {{"src/linux/kvt1d/L1.h", "\n"},
        {"src/linux/kvt1d/L1.cpp", "#include \"src/linux/kvt1d/L2.h\"\n"},
        {"src/linux/kvt1d/L2.h", "\n"},
        {"src/linux/kvt1d/L2.cpp", "#include \"src/linux/kvt1d/L1.h\"\n"}},
       1,
       {"include circle among daemon modules: L1, L2", "src/linux/kvt1d/L1.cpp:1 includes src/linux/kvt1d/L2.h",
        "src/linux/kvt1d/L2.cpp:1 includes src/linux/kvt1d/L1.h"}},
  };
  const std::string script = std::string(KVT1_SOURCE_DIR) + "/scripts/include_circles.py";
  for (const tree_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = make_temp_dir("kvt1_circles_XXXXXX");
    // An empty root would make the paths below start at `/`, so the test stops here.
    ASSERT_FALSE(root.empty());
    // The temporary stream closes at the end of the statement, so the table is on disk before the
    // script runs.
    std::ofstream(root + "/ARCHITECTURE.md") << kAreas;
    write_tree(root, c.files);
    const kvt1test::program_result r = kvt1test::run_program("/usr/bin/env", {"python3", script, root}, "", root);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string &line : c.said) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    remove_tree(root);
  }
}

}  // namespace
