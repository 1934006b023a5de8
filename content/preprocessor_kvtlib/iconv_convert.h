/* A page's bytes to another encoding (UTF-8 for the pipeline) with iconv,
 * found at run time: the declared charset first, then the candidates of
 * the page's language, in order; the first that converts the whole text
 * wins. */
#ifndef KVT1_CONTENT_ICONV_CONVERT_H
#define KVT1_CONTENT_ICONV_CONVERT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace utils {

class iconv_t {
 public:
  /* The candidate table: encodings key to candidate names, as iconv is
   * given them. One process-wide instance, only read once built. */
  class encoding_default_t {
   public:
    static const encoding_default_t &shared();
    /* The row of key; empty for a key without a row. */
    std::vector<std::string> row(const std::string &key) const;
    const std::map<std::string, std::vector<std::string>> &rows() const { return encodings_; }

   private:
    encoding_default_t();
    void setup_encodings(const char **list, std::string key);
    std::map<std::string, std::vector<std::string>> encodings_;
  };

  /* The candidates tried for a key, in the order tried: the row, with the
   * names this host's iconv does not know left out and the candidates
   * that accept every byte after those that can refuse some, the
   * ASCII-compatible ones before the rest (so a Latin-1 page is never
   * read as EBCDIC), ISO-8859-1 first among them. The row as it stands
   * when no iconv is found. Worked out once per process. */
  static std::vector<std::string> candidates(const std::string &encodings);

  /* contents converted from the first candidate that succeeds into to;
   * contents as it came when none does. Under "zh" and "zh_hant" the
   * result is mapped to simplified characters. Throws nothing but
   * std::bad_alloc. */
  /* Whether text is well-formed UTF-8 (no overlong forms, surrogates or
   * code points above U+10FFFF). */
  static bool is_utf8(const std::string &text);

  static std::string convert_auto(std::string contents, std::string encodings, std::string charset, std::string to);

  /* How well a candidate's conversion reads as the page's language, from 0
   * (not at all) to 1; the converted text and the candidate's name. */
  typedef std::function<double(const std::string &converted, const std::string &encoding)> judge_t;
  /* convert_auto, but of the candidates that convert, the one the judge
   * scores highest wins (a later candidate must beat an earlier one by
   * judge_margin; at a tie, one not cut short wins), so a
   * code page that accepts any bytes no longer wins by its place alone. A
   * declared charset that converts still wins at once, and so does UTF-8
   * for a well-formed UTF-8 text without shift bytes. A text that ends
   * inside a character or shift sequence (a page cut short) converts up
   * to there. *score (when given): the winner's, 1 for one that needed no
   * judge, 0 when nothing converted. */
  static constexpr double judge_margin = 0.1;
  /* simplify: false leaves out the mapping to simplified characters (for a
   * reading that a handle of the detected language converts again). */
  static std::string convert_judged(std::string contents, std::string encodings, std::string charset, std::string to,
                                    const judge_t &judge, double *score, bool simplify = true);
  /* Whether text holds ESC, SO or SI, the bytes of the 7-bit stateful
   * encodings (which well-formed UTF-8 would otherwise pass for). */
  static bool has_shift_bytes(const std::string &text);
};

}  // namespace utils

#endif
