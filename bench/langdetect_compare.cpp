// Side-by-side run of our detector, CLD2 and libexttextcat on the held-out
// declaration paragraphs: accuracy per text length on the languages each
// supports (and on the languages ours shares with each), and time per KB.
//
// Usage: kvt1_langdetect_compare [HELDOUT.tsv]
#include <time.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#include <libexttextcat/textcat.h>

#include "../tests/language_detection/heldout.h"
#include "kvt1_language_detection.h"

namespace {

// Thread CPU time, so that other processes on a busy machine do not count.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Our code -> the peer's spelling of it.
std::string to_cld2(const std::string &code) {
  if (code == "he") return "iw";
  if (code == "zh-cn") return "zh";
  if (code == "zh-tw") return "zh-Hant";
  return code;
}

std::string from_cld2(const std::string &code) {
  if (code == "iw") return "he";
  if (code == "zh") return "zh-cn";
  if (code == "zh-Hant") return "zh-tw";
  if (code == "nb") return "no";
  return code;
}

// "[en--utf8][de--utf8]" -> "en"; "[zh-CN-utf8]" -> "zh-cn".
std::string from_textcat(const char *answer) {
  if (!answer || answer[0] != '[') return answer ? answer : "";
  std::string first(answer + 1, std::strcspn(answer + 1, "]"));
  if (first.size() > 5 && first.compare(first.size() - 5, 5, "-utf8") == 0) first.resize(first.size() - 5);
  while (!first.empty() && first.back() == '-') first.pop_back();
  if (first == "zh-CN") return "zh-cn";
  if (first == "zh-TW") return "zh-tw";
  if (first == "nb") return "no";
  return first;
}

struct Peer {
  std::string name;
  std::function<std::string(const std::string &)> detect;
  std::set<std::string> supports;
};

}  // namespace

int main(int argc, char **argv) {
  const std::string path =
      argc > 1 ? argv[1] : std::string(KVT1_SOURCE_DIR) + "/tests/language_detection/data/udhr_heldout.tsv";
  const auto langs = langdetect_heldout::load(path);
  if (langs.empty()) {
    std::fprintf(stderr, "no held-out paragraphs in %s\n", path.c_str());
    return 1;
  }
  void *textcat = special_textcat_Init("/usr/share/libexttextcat/fpdb.conf", "/usr/share/libexttextcat/");
  if (!textcat) {
    std::fprintf(stderr, "libexttextcat: cannot read /usr/share/libexttextcat/fpdb.conf\n");
    return 1;
  }
  std::set<std::string> textcat_langs;
  {
    FILE *conf = std::fopen("/usr/share/libexttextcat/fpdb.conf", "r");
    char line[512];
    while (conf && std::fgets(line, sizeof line, conf)) {
      char file[256], name[256];
      if (line[0] != '#' && std::sscanf(line, "%255s %255s", file, name) == 2) {
        textcat_langs.insert(from_textcat(("[" + std::string(name) + "]").c_str()));
      }
    }
    if (conf) std::fclose(conf);
  }

  std::vector<Peer> peers;
  Peer ours{"kvt1",
            [](const std::string &t) {
              char lang[64] = {};
              double score = 0;
              kvt1_language_detection(nullptr, t.c_str(), 0, lang, &score);
              return std::string(lang);
            },
            {}};
  Peer cld2{"CLD2",
            [](const std::string &t) {
              bool reliable = false;
              const CLD2::Language l = CLD2::DetectLanguage(t.data(), static_cast<int>(t.size()), true, &reliable);
              return from_cld2(CLD2::LanguageCode(l));
            },
            {}};
  Peer tc{"exttextcat",
          [textcat](const std::string &t) { return from_textcat(textcat_Classify(textcat, t.data(), t.size())); },
          {}};
  for (const auto &l : langs) {
    ours.supports.insert(l.first);
    if (CLD2::GetLanguageFromName(to_cld2(l.first).c_str()) != CLD2::UNKNOWN_LANGUAGE) cld2.supports.insert(l.first);
    if (textcat_langs.count(l.first)) tc.supports.insert(l.first);
  }
  peers.push_back(ours);
  peers.push_back(cld2);
  peers.push_back(tc);

  std::printf("languages: kvt1 %zu, CLD2 %zu, exttextcat %zu (of the 47)\n", ours.supports.size(), cld2.supports.size(),
              tc.supports.size());
  std::printf("%-6s %-11s %9s %9s %9s %9s %10s\n", "chars", "detector", "texts", "accuracy", "vs-CLD2", "vs-tcat",
              "us/KB");
  // First calls (profile builds, model loads) are not timed.
  for (const Peer &peer : peers) (void)peer.detect(langs.front().second);
  const size_t lengths[] = {50, 200, 1000};
  constexpr int kRuns = 5;  // time per KB is the fastest of these passes
  for (size_t chars : lengths) {
    for (const Peer &peer : peers) {
      // accuracy over the peer's languages, and over those shared with each other peer
      size_t right = 0, total = 0;
      std::map<std::string, std::pair<size_t, size_t>> shared;  // other peer -> (right, total)
      double seconds = 0;
      size_t bytes = 0;
      std::vector<std::pair<std::string, std::string>> texts;  // (language, text)
      for (const auto &l : langs) {
        if (!peer.supports.count(l.first)) continue;
        for (std::string &text : langdetect_heldout::cuts(l.second, chars))
          texts.emplace_back(l.first, std::move(text));
      }
      for (int run = 0; run < kRuns; ++run) {
        const double t0 = cpu_seconds();
        for (const auto &t : texts) (void)peer.detect(t.second);
        const double s = cpu_seconds() - t0;
        if (run == 0 || s < seconds) seconds = s;
      }
      for (const auto &l : langs) {
        if (!peer.supports.count(l.first)) continue;
        for (const std::string &text : langdetect_heldout::cuts(l.second, chars)) {
          const std::string got = peer.detect(text);
          bytes += text.size();
          const bool ok = got == l.first;
          right += ok;
          ++total;
          for (const Peer &other : peers) {
            if (other.supports.count(l.first)) {
              shared[other.name].first += ok;
              ++shared[other.name].second;
            }
          }
        }
      }
      auto pct = [](std::pair<size_t, size_t> p) { return p.second ? 100.0 * p.first / p.second : 0.0; };
      std::printf("%-6zu %-11s %9zu %8.1f%% %8.1f%% %8.1f%% %10.1f\n", chars, peer.name.c_str(), total,
                  100.0 * right / (total ? total : 1), pct(shared["CLD2"]), pct(shared["exttextcat"]),
                  1e6 * seconds / (bytes / 1024.0));
    }
  }
  textcat_Done(textcat);
  return 0;
}
