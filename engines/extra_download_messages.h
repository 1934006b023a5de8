/* BYTE-EXACT TEXTS of the extra-data download.
 *
 * Callers, log parsers and the people who grep the trace for these lines
 * rely on them as they are, misspellings included. Do not correct,
 * reword or re-space any of them; a new text gets a new entry. Texts
 * marked "ours" are this system's own additions and may be worded
 * freely when they are first written, then stay. */
#ifndef KVT1_ENGINES_EXTRA_DOWNLOAD_MESSAGES_H
#define KVT1_ENGINES_EXTRA_DOWNLOAD_MESSAGES_H

namespace extra_msg {

/* ---- extra_download.cpp ---- */
constexpr const char kTryExtraDownloadInfo[] = "Try extra download info.";
constexpr const char kFailedRemove[] = "Failed to remove file (%s).  errno = [%d] , strerror = [%s]";
constexpr const char kNewExtraDBInfoNotFound[] = "New extraDB(%s) info file not found";
constexpr const char kTryOverwriteExtraDB[] = "Try overwrite extraDB(%s) file.";
constexpr const char kExtractExtraDB[] = "Extract extraDB(%s) = [%s]";
constexpr const char kExtractCommandLine[] = "Extract command line=[%s]";
constexpr const char kFailedExecuteCmdline2[] = "Failed to execute cmdline(2). errno = [%d] , strerror = [%s], [%s]";
constexpr const char kFailedCreatingDirectory[] = "Failed creating directory. errno = %d , strerror = %s";
constexpr const char kFailedRename[] = "Failed to rename. errno = [%d] , strerror = [%s], [%s] -> [%s] ";
constexpr const char kTryOverwriteExtraDBInfo[] = "Try overwrite extraDB(%s) info file.";
constexpr const char kFailedUnlink[] = "Failed to unlink. errno = [%d] , strerror = [%s], [%s]";
constexpr const char kSucceededOverwriteExtraDB[] = "Succeeded overwrite extraDB(%s) file.";
constexpr const char kExtraDlPath[] = "EXTRA_DL_PATH = [%s]";
constexpr const char kExtraDlLang[] = "EXTRA_DL_LANG = [%s]";
constexpr const char kEndReadingConfig[] = "End reading config file.";
constexpr const char kCreatingDirectory[] = "Creating directory. [%s]";
constexpr const char kTryDownloadLang[] = "Try to extra download target lang = [%s]";
constexpr const char kDownloadLangNotNeeded[] =
    "Succeeded to extra_download_download_lang(%s). ret=%d:KVT1_RET_DL_NONEEDED";
constexpr const char kFailedDownloadLang[] = "Failed to extra_download_download_lang(%s). ret=%d";
constexpr const char kTryCompleteLang[] = "Try to extra download complate. target lang = [%s]";
constexpr const char kFailedCompleteLang[] = "Failed to extra_download_complete_lang(%s). ret=%d";
constexpr const char kThisMethodNotImpl[] = "this method is not impl.";
/* ours */
constexpr const char kInvalidLanguageCode[] = "Invalid language code. lang = [%s]";

}  // namespace extra_msg

#endif
