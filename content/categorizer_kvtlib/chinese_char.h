/* Simplified and traditional Chinese characters: the classifier's Chinese
 * word lists hold simplified characters, so a page in traditional ones is
 * mapped character by character after its conversion to UTF-8. In the
 * names, kantaiji are simplified and hantaiji traditional characters. */
#ifndef KVT1_CONTENT_CHINESE_CHAR_H
#define KVT1_CONTENT_CHINESE_CHAR_H

#include <cstddef>
#include <cstdint>
#include <string>

class chinese_char_t {
 public:
  struct simple {
    int32_t code;
  };
  struct traditional {
    int32_t code;
    int32_t simplified;
  };

  /* Both tables are ascending by their first field: the look-ups take the
   * lower bound with compare<>. Generated (chinese_char_tables.inc). */
  static const simple kantaiji[];
  static const size_t kantaiji_size;
  static const traditional hantaiji[];
  static const size_t hantaiji_size;

  /* Exactly "GB18030", "GBK" or "GB2312" (case-sensitive). */
  static bool isKantaiji_charcode(std::string charset);
  /* Exactly "Big5" or "Big5_HKSCS" (case-sensitive). */
  static bool isHantaiji_charcode(std::string charset);
  /* At least as many simplified-only as traditional characters; a text
   * without Chinese characters reads as simplified. */
  static bool isKantaiji_string(std::string text);
  /* Every traditional character of hantaiji replaced by its simplified
   * form; the text is decoded and encoded again (leniently). */
  static std::string convert_to_kantaiji(std::string text);
  /* Under "zh" the charset decides (Big5 family: map; GB family: keep;
   * anything else: the text decides); under "zh_hant" always map;
   * otherwise keep. */
  static std::string convert_to_kantaiji(std::string text, std::string charset, std::string lang);

  template <class T>
  static bool compare(const T &a, const T &b) {
    return a.code < b.code;
  }
};

#endif
