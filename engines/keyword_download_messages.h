/* BYTE-EXACT TEXTS of the keyword-database download.
 *
 * Callers, log parsers and the people who grep the trace for these lines
 * rely on them as they are, misspellings included. Do not correct,
 * reword or re-space any of them; a new text gets a new entry. Texts
 * marked "ours" are this system's own additions and may be worded
 * freely when they are first written, then stay. */
#ifndef KVT1_ENGINES_KEYWORD_DOWNLOAD_MESSAGES_H
#define KVT1_ENGINES_KEYWORD_DOWNLOAD_MESSAGES_H

namespace keyword_msg {

/* ---- keyword_download.cpp ---- */
constexpr const char kKywdDlPath[] = "KYWD_DL_PATH = [%s]";
constexpr const char kEndReadingConfig[] = "End reading config file.";
constexpr const char kTryKeywordDownloadInfo[] = "Try keyword download info.";
constexpr const char kTryOverwriteKeywordDB[] = "Try overwrite keywordDB file.";
constexpr const char kExtractKeywordDB[] = "Extract keywordDB = [%s]";
constexpr const char kExtractCommandLine[] = "Extract command line=[%s]";
constexpr const char kWifexitedFalseBySystem[] = "WIFEXITED == false return by system() ... [%d,%d]";
constexpr const char kFailedExecuteCmdline1[] = "Failed to execute cmdline(1). errno = [%d] , strerror = [%s], [%s]";
constexpr const char kWifexitedTrueBySystem[] = "WIFEXITED == true return by system() ... [%d,%d]";
constexpr const char kFailedExecuteCmdline2[] = "Failed to execute cmdline(2). errno = [%d] , strerror = [%s], [%s]";
constexpr const char kFailedRename[] = "Failed to rename. errno = [%d] , strerror = [%s], [%s] -> [%s] ";
constexpr const char kFailedUnlink[] = "Failed to unlink. errno = [%d] , strerror = [%s], [%s]";
constexpr const char kSucceededOverwriteKeywordDB[] = "Succeeded overwrite keywordDB file.";
constexpr const char kThisMethodNotImpl[] = "this method is not impl.";

}  // namespace keyword_msg

#endif
