// kvt1check_contents: a page read from standard input, categorised,
// stripped to its words or its language detected, in this process.
//
//   kvt1check_contents PATH COMMAND [LANG]
//
// Standard input is held in memory up to kInputCap bytes; a longer input
// fails the command rather than exhausting the machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "kvt1_language_detection.h"
#include "tools/kvt1check_messages.h"
#include "tools/tool_frame.h"

namespace {

constexpr int kExitInvalid = 1;
constexpr int kExitList = 2;
constexpr int kExitHandle = 3;
constexpr int kExitText = 4;  // the check, detection or stripping of the text failed
constexpr int kExitUnknown = 5;
constexpr int kExitInput = 6;  // standard input could not be held

constexpr size_t kInputCap = size_t(64) << 20;
constexpr int kListCapacity = 1024;
constexpr int kLanguageSize = 64;

const char kBuildVersion[] = "Mu6a5q3WtNNX";

std::vector<const char *> usage_lines() {
  std::vector<const char *> lines = {"Usage: kvt1check_contents [path] [command]\n",
                                     "       path    ... kvt1.conf file path\n"};
  char flag = 0;
  kvt1_extra1_get_capability(nullptr, &flag);
  if (flag == 0) {
    lines.push_back("       command ... check\n");
  } else {
    lines.push_back("       command ... check : language auto detection\n");
    lines.push_back("       command ... check [lang]\n");
    lines.push_back("       command ... lang\n");
    lines.push_back("       command ... strip\n");
    lines.push_back("       command ... strip_and_lang\n");
  }
  return lines;
}

// The whole of standard input as one text, in the pieces fgets would
// read (up to a line feed, at most 4,095 bytes); a piece's text ends at its
// first zero byte. The cap counts the bytes read, not the text kept, so an
// endless input of zero bytes ends too. Grows geometrically, so the cost
// stays linear in the input.
int read_input(std::string *text) {
  constexpr size_t kPiece = 4095;
  char block[65536];
  size_t read_total = 0;
  size_t in_piece = 0;  // bytes of the current piece read so far
  bool cut = false;     // the current piece met a zero byte
  text->clear();
  try {
    size_t n;
    while ((n = fread(block, 1, sizeof block, stdin)) > 0) {
      if (n > kInputCap - read_total) return KVT1_ERR_BUFFEROVERFLOW;
      read_total += n;
      size_t at = 0;
      while (at < n) {
        // The rest of the current piece within this block.
        size_t end = at + std::min(n - at, kPiece - in_piece);
        const void *lf = memchr(block + at, '\n', end - at);
        const bool closes = lf != nullptr || end - at == kPiece - in_piece;
        if (lf) end = static_cast<const char *>(lf) - block + 1;
        if (!cut) {
          const void *zero = memchr(block + at, '\0', end - at);
          const size_t keep = zero ? static_cast<size_t>(static_cast<const char *>(zero) - (block + at)) : end - at;
          text->append(block + at, keep);
          cut = zero != nullptr;
        }
        in_piece += end - at;
        if (closes) in_piece = 0, cut = false;
        at = end;
      }
    }
  } catch (const std::bad_alloc &) {
    text->clear();
    text->shrink_to_fit();
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  if (ferror(stdin)) return KVT1_ERR_FILEOPENFAIL;
  return 0;
}

int input_failed(int rc) { return tool_fail("Error Failed read contents ... %s\n", rc, kExitInput); }

// Detects and prints; 0 or the exit status of a failed detection.
int print_language(const char *text) {
  char language[kLanguageSize] = {0};
  double score = 0.0;
  int rc = kvt1_language_detection(nullptr, text, 0, language, &score);
  language[kLanguageSize - 1] = '\0';
  // "null" is the detector's answer for a detection that failed inside.
  if (rc == 0 && strcmp(language, "null") == 0) rc = KVT1_ERR_INTERNAL;
  if (rc != 0) {
    printf("Error\t%s\t<STDIN>\t0\n", kvt1_error_string(rc));
    fflush(stdout);
    return tool_fail("Error Failed language detection ... %s\n", rc, kExitText);
  }
  printf("Language\t%s\t<STDIN>\t%0.2f\n", language, score);
  return 0;
}

int command_check(const char *path, const char *language) {
  HCTE handle = nullptr;
  int rc = kvt1_extra1_begin2(path, 0, language, &handle);
  if (rc != 0) return tool_fail("Error Failed check contents  ... %s\n", rc, kExitHandle);
  std::string text;
  rc = read_input(&text);
  if (rc != 0) {
    kvt1_extra1_end(handle, 0);
    return input_failed(rc);
  }
  category_result_ex1_s result;
  memset(&result, 0, sizeof result);
  rc = kvt1_extra1_check_contents(handle, text.c_str(), 0, &result);
  int status = 0;
  if (rc != 0) {
    printf("Error\t%s\t<STDIN>\t0\n", kvt1_error_string(rc));
    fflush(stdout);
    status = tool_fail("Error Failed check text ... %s\n", rc, kExitText);
  } else if (result.count <= 0) {
    printf("Uncategorized\t%d\t<STDIN>\t0\n", 0);
  } else {
    const int count = result.count > 10 ? 10 : result.count;
    printf("Categorized");
    for (int i = 0; i < count; ++i) printf(i ? ":%d" : "\t%d", result.category[i]);
    printf("\t<STDIN>");
    for (int i = 0; i < count; ++i) printf(i ? ":%d" : "\t%d", result.score[i]);
    printf("\n");
  }
  kvt1_extra1_end(handle, 0);
  return status;
}

int command_lang() {
  std::string text;
  int rc = read_input(&text);
  if (rc != 0) return input_failed(rc);
  return print_language(text.c_str());
}

int command_strip(bool detect) {
  std::string text;
  int rc = read_input(&text);
  if (rc != 0) return input_failed(rc);
  char *words = nullptr;
  if (kvt1_extra1_strip_html(nullptr, text.c_str(), 0, &words) != 0 || !words) {
    free(words);
    return tool_fail("Error Failed strip contents ... %s\n", KVT1_ERR_INTERNAL, kExitText);
  }
  int status = 0;
  if (detect) {
    status = print_language(words);
  } else {
    printf("%s\n", words);
  }
  free(words);
  return status;
}

int command_list(const char *path) {
  HCTE handle = nullptr;
  int rc = kvt1_check_begin(path, 0, &handle);
  if (rc != 0) {
    WriteLog(0, "main", KC_LOG_BEGIN, rc, kvt1_error_string(rc));
    return tool_fail("Error Failed output categories list ... %s\n", rc, kExitList);
  }
  std::vector<int> ids(kListCapacity);
  int count = kListCapacity;
  rc = kvt1_get_info_list(handle, 0, ids.data(), &count);
  if (rc != 0) {
    WriteLog(0, "main", "Failed kvt1_check_categories ... %d , %s\n", rc, kvt1_error_string(rc));
  } else {
    for (int i = 0; i < count && i < kListCapacity; ++i) {
      category_info_s info;
      memset(&info, 0, sizeof info);
      rc = kvt1_get_info_detail(handle, 0, ids[i], &info);
      if (rc != 0) {
        WriteLog(0, "main", "Failed kvt1_check_category_info ... %d , %s\n", rc, kvt1_error_string(rc));
        break;
      }
      info.name[sizeof info.name - 1] = '\0';
      printf("%d\t%s\n", ids[i], info.name);
    }
  }
  int end_rc = kvt1_check_end(handle, 0);
  if (end_rc != 0) WriteLog(2, "main", KC_LOG_END, end_rc, kvt1_error_string(end_rc));
  if (rc != 0) {
    fflush(stdout);
    return tool_fail("Error Failed output categories list ... %s\n", rc, kExitList);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    const std::vector<const char *> usage = usage_lines();
    return tool_invalid_parameters(argc, false, stdout, usage.data(), int(usage.size()));
  }
  const char *path = argv[1];
  const std::string command = argv[2];
  int status;
  if (command == "list") {
    status = command_list(path);
  } else if (command == "check") {
    status = command_check(path, argc > 3 ? argv[3] : nullptr);
  } else if (command == "lang") {
    status = command_lang();
  } else if (command == "strip") {
    status = command_strip(false);
  } else if (command == "strip_and_lang") {
    status = command_strip(true);
  } else if (command == "build_version") {
    printf("%s\n", kBuildVersion);
    status = 0;
  } else {
    const std::vector<const char *> usage = usage_lines();
    return tool_unknown_command(argv[2], false, "Error unknown command ... %s \n", stdout, usage.data(),
                                int(usage.size()), kExitUnknown);
  }
  fflush(stdout);
  return status;
}
