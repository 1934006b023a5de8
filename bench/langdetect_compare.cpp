// Side-by-side run of our detector, CLD2 and libexttextcat on the held-out
// texts: accuracy per text length on the languages each supports (and on
// the languages ours shares with each), per-language accuracy of ours and
// CLD2, and speed. Speed: every repeat times each detector once over the same
// texts, in turn, so a change in the machine's load falls on all of them;
// the figure is the fastest repeat, and the ratio to CLD2 is taken within
// one run.
//
// Usage: kvt1_langdetect_compare [HELDOUT.tsv]
//        kvt1_langdetect_compare --only kvt1|CLD2|exttextcat CHARS [HELDOUT.tsv]
//          detects every text of that length once with that detector alone
//          (for callgrind: the same work for each detector, nothing else)
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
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
  // Joins whole seconds and nanoseconds into one number: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Our code -> the peer's spelling of it.
std::string to_cld2(const std::string &code) {
  if (code == "he") return "iw";
  if (code == "zh-cn") return "zh";
  if (code == "zh-tw") return "zh-Hant";
  return code;
}

// Undoes to_cld2, so that CLD2's answer can be compared with the held-out label as it stands. It
// also folds "nb" into "no", which to_cld2 has no need to do.
std::string from_cld2(const std::string &code) {
  if (code == "iw") return "he";
  if (code == "zh") return "zh-cn";
  if (code == "zh-Hant") return "zh-tw";
  if (code == "nb") return "no";
  return code;
}

// "[en--utf8][de--utf8]" -> "en"; "[zh-CN-utf8]" -> "zh-cn".
std::string from_textcat(const char *answer) {
  // A null answer becomes an empty string, and one without a leading bracket is handed back
  // unchanged; neither is taken for a list of candidates.
  if (!answer || answer[0] != '[') return answer ? answer : "";
  // Only the first candidate counts. strcspn stops at the closing bracket, or at the end of the
  // string if there is none.
  std::string first(answer + 1, std::strcspn(answer + 1, "]"));
  // Cuts the encoding suffix: "en--utf8" becomes "en-", and the loop below then drops the dash.
  // "zh-CN-utf8" becomes "zh-CN" and has no dash left to drop.
  if (first.size() > 5 && first.compare(first.size() - 5, 5, "-utf8") == 0) first.resize(first.size() - 5);
  while (!first.empty() && first.back() == '-') first.pop_back();
  if (first == "zh-CN") return "zh-cn";
  if (first == "zh-TW") return "zh-tw";
  if (first == "nb") return "no";
  return first;
}

// One detector under test. detect must answer in the spelling of the held-out labels, because
// right and wrong are decided by plain string comparison; supports holds those same labels and
// selects the texts the detector is measured on.
struct Peer {
  std::string name;
  std::function<std::string(const std::string &)> detect;
  std::set<std::string> supports;
};

using Texts = std::vector<std::pair<std::string, std::string>>;  // (language, text)

// Cuts the paragraphs of the supported languages to the wanted length and labels each piece with
// its language. Leaving the other languages out keeps a detector from being marked wrong for a
// language it cannot name.
Texts texts_of(const Texts &langs, size_t chars, const std::set<std::string> &supported) {
  Texts out;
  for (const auto &l : langs) {
    if (!supported.count(l.first)) continue;
    for (std::string &text : langdetect_heldout::cuts(l.second, chars)) out.emplace_back(l.first, std::move(text));
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::string only;
  size_t only_chars = 0;
  int arg = 1;
  if (argc > 3 && std::strcmp(argv[1], "--only") == 0) {
    only = argv[2];
    only_chars = std::strtoul(argv[3], nullptr, 10);
    arg = 4;
  }
  const std::string path = argc > arg ? argv[arg] : langdetect_heldout::default_path();
  const auto langs = langdetect_heldout::load(path);
  // Ends here on an empty set, since the warm-up below takes langs.front().
  if (langs.empty()) {
    std::fprintf(stderr, "no held-out paragraphs in %s\n", path.c_str());
    return 1;
  }
  // The second argument is the prefix put before the fingerprint file names listed in the
  // configuration.
  void *textcat = special_textcat_Init("/usr/share/libexttextcat/fpdb.conf", "/usr/share/libexttextcat/");
  if (!textcat) {
    std::fprintf(stderr, "libexttextcat: cannot read /usr/share/libexttextcat/fpdb.conf\n");
    return 1;
  }
  std::set<std::string> textcat_langs;
  {
    // Reads the configuration a second time, now for the names in its second column. Each name is
    // put in brackets and sent through from_textcat, so it is normalised exactly as an answer is.
    // If the file cannot be opened the set stays empty.
    FILE *conf = std::fopen("/usr/share/libexttextcat/fpdb.conf", "r");
    char line[512];
    while (conf && std::fgets(line, sizeof line, conf)) {
      // The width 255 in the scan leaves one byte of each buffer for the terminator.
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
              // Zeroed first, so a call that writes nothing yields an empty code.
              char lang[64] = {};
              double score = 0;
              kvt1_language_detection(nullptr, t.c_str(), 0, lang, &score);
              return std::string(lang);
            },
            {}};
  Peer cld2{"CLD2",
            [](const std::string &t) {
              bool reliable = false;
              // The argument true tells CLD2 that the input is plain text, not HTML. The reliable
              // flag is not looked at: an unsure answer is scored like a sure one.
              const CLD2::Language l = CLD2::DetectLanguage(t.data(), static_cast<int>(t.size()), true, &reliable);
              return from_cld2(CLD2::LanguageCode(l));
            },
            {}};
  Peer tc{"exttextcat",
          [textcat](const std::string &t) { return from_textcat(textcat_Classify(textcat, t.data(), t.size())); },
          {}};
  // The held-out set defines the languages. Ours is taken to support each of them, the others only
  // those found under their own spelling.
  for (const auto &l : langs) {
    ours.supports.insert(l.first);
    if (CLD2::GetLanguageFromName(to_cld2(l.first).c_str()) != CLD2::UNKNOWN_LANGUAGE) cld2.supports.insert(l.first);
    if (textcat_langs.count(l.first)) tc.supports.insert(l.first);
  }
  // These are copies, so the supports sets have to be complete before this point.
  peers.push_back(ours);
  peers.push_back(cld2);
  peers.push_back(tc);

  if (!only.empty()) {
    for (const Peer &peer : peers) {
      if (peer.name != only) continue;
      size_t right = 0;
      // The texts are chosen by our language set whichever detector runs, which keeps the work
      // equal between runs.
      const Texts texts = texts_of(langs, only_chars, ours.supports);
      for (const auto &t : texts) right += peer.detect(t.second) == t.first;
      size_t bytes = 0;
      for (const auto &t : texts) bytes += t.second.size();
      std::printf("%s: %zu texts, %zu bytes, %zu right\n", peer.name.c_str(), texts.size(), bytes, right);
      return 0;
    }
    std::fprintf(stderr, "no detector %s\n", only.c_str());
    return 2;
  }

  std::printf("languages: kvt1 %zu, CLD2 %zu, exttextcat %zu (of the 47)\n", ours.supports.size(), cld2.supports.size(),
              tc.supports.size());
  std::printf("%-6s %-11s %9s %9s %9s %9s %10s %9s %8s\n", "chars", "detector", "texts", "accuracy", "vs-CLD2",
              "vs-tcat", "us/text", "MB/s", "/CLD2");
  // First calls (profile builds, model loads) are not timed.
  for (const Peer &peer : peers) (void)peer.detect(langs.front().second);
  const size_t lengths[] = {50, 200, 1000};
  constexpr int kRuns = 7;
  // language -> chars -> (ours right, CLD2 right, texts)
  std::map<std::string, std::map<size_t, std::array<size_t, 3>>> per_language;
  for (size_t chars : lengths) {
    std::vector<Texts> texts;
    // texts[p] belongs to peers[p]. The sets differ with the languages supported, which is why the
    // speed ratio below is taken per byte and not per pass.
    for (const Peer &peer : peers) texts.push_back(texts_of(langs, chars, peer.supports));
    std::vector<double> best(peers.size(), 0.0);
    for (int run = 0; run < kRuns; ++run) {
      for (size_t p = 0; p < peers.size(); ++p) {
        const double t0 = cpu_seconds();
        for (const auto &t : texts[p]) (void)peers[p].detect(t.second);
        const double s = cpu_seconds() - t0;
        // The first run always sets the figure; compared with the initial 0.0, no time could ever
        // be smaller.
        if (run == 0 || s < best[p]) best[p] = s;
      }
    }
    // Worked out before any row is printed, because our row comes first and already needs CLD2's
    // figure.
    double cld2_per_byte = 0;
    for (size_t p = 0; p < peers.size(); ++p) {
      size_t bytes = 0;
      for (const auto &t : texts[p]) bytes += t.second.size();
      if (peers[p].name == "CLD2") cld2_per_byte = best[p] / static_cast<double>(bytes);
    }
    for (size_t p = 0; p < peers.size(); ++p) {
      const Peer &peer = peers[p];
      size_t right = 0, total = 0, bytes = 0;
      // Accuracy limited to the languages shared with each peer. A detector also meets itself
      // here, so CLD2's vs-CLD2 column equals its plain accuracy.
      std::map<std::string, std::pair<size_t, size_t>> shared;  // other peer -> (right, total)
      for (const auto &t : texts[p]) {
        const std::string got = peer.detect(t.second);
        bytes += t.second.size();
        const bool ok = got == t.first;
        right += ok;
        ++total;
        auto &row = per_language[t.first][chars];
        // Only our pass counts the texts, since it covers every language. Where CLD2 lacks a
        // language its count stays 0, and the table shows 0.0% for it.
        if (peer.name == "kvt1") row[0] += ok, row[2] += 1;
        if (peer.name == "CLD2") row[1] += ok;
        for (const Peer &other : peers) {
          if (other.supports.count(t.first)) {
            shared[other.name].first += ok;
            ++shared[other.name].second;
          }
        }
      }
      auto pct = [](std::pair<size_t, size_t> pr) { return pr.second ? 100.0 * pr.first / pr.second : 0.0; };
      // Seconds per byte; the MB/s column is 1e-6 divided by this, so 2e-8 s per byte prints as
      // 50.
      const double per_byte = best[p] / static_cast<double>(bytes ? bytes : 1);
      std::printf("%-6zu %-11s %9zu %8.1f%% %8.1f%% %8.1f%% %10.2f %9.2f %8.2f\n", chars, peer.name.c_str(), total,
                  100.0 * right / (total ? total : 1), pct(shared["CLD2"]), pct(shared["exttextcat"]),
                  1e6 * best[p] / static_cast<double>(total ? total : 1), 1e-6 / per_byte,
                  cld2_per_byte > 0 ? per_byte / cld2_per_byte : 0.0);
    }
  }
  std::printf("\nper language, right of texts: kvt1 / CLD2\n%-6s", "lang");
  for (size_t chars : lengths) std::printf(" %17zu", chars);
  std::printf("\n");
  for (const auto &l : langs) {
    std::printf("%-6s", l.first.c_str());
    for (size_t chars : lengths) {
      // A language without texts of this length gets a fresh row of zeros here, and the checks on
      // row[2] print it as 0.0%.
      const auto &row = per_language[l.first][chars];
      std::printf("  %5.1f%% / %5.1f%%", row[2] ? 100.0 * row[0] / row[2] : 0.0,
                  row[2] ? 100.0 * row[1] / row[2] : 0.0);
    }
    std::printf("\n");
  }
  // The exttextcat detector holds this handle, so it must not be called after this.
  textcat_Done(textcat);
  return 0;
}
