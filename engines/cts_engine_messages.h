/* BYTE-EXACT TEXTS of the URL and IP database engine.
 *
 * Callers, log parsers and the people who grep the trace for these lines
 * rely on them as they are, misspellings included ("stahdby", "detache",
 * "unspported", "delt", "writint", "file__md5sum"). Do not correct, reword
 * or re-space any of them; a new text gets a new entry. Texts marked
 * "ours" are this system's own additions and may be worded freely when
 * they are first written, then stay. */
#ifndef KVT1_ENGINES_CTS_ENGINE_MESSAGES_H
#define KVT1_ENGINES_CTS_ENGINE_MESSAGES_H

namespace cts_msg {

/* ---- Names on disk and in meta.json ----
 * The stems of the URL and IP database files (<stem>.now, .new, .info and
 * the rest) are also their meta.json members; their images are
 * <stem>.now.<version>.<sequence>.map. */
constexpr const char kStemFcdb[] = "fcdb";
// This name begins with the text of kStemFcdb, so testing a file name against "fcdb" alone also
// accepts the small database's files. Compare the stem together with the dot that follows it.
constexpr const char kStemFcdbSmall[] = "fcdbsmall";
constexpr const char kStemIpdb[] = "ipdb";
// The three .now names are separate literals, not built from the stems, so a changed stem must be
// changed here and in the image prefixes as well; the compiler does not link them.
constexpr const char kFileFcdbNow[] = "fcdb.now";
constexpr const char kFileFcdbSmallNow[] = "fcdbsmall.now";
constexpr const char kFileIpdbNow[] = "ipdb.now";
// The closing dot matters: it keeps the database file "fcdb.now" itself and the images of
// "fcdbsmall.now." from matching. In "fcdb.now.<version>.<sequence>.map" the version starts at
// offset 9, the length of this prefix.
constexpr const char kImagePrefixFcdb[] = "fcdb.now.";
// This prefix is 14 characters long against 9 for the other two, so code that cuts the version out
// of an image name must use the length of the prefix that matched, not a fixed offset.
constexpr const char kImagePrefixFcdbSmall[] = "fcdbsmall.now.";
constexpr const char kImagePrefixIpdb[] = "ipdb.now.";

/* ---- cts_engine.cpp ---- */
constexpr const char kInvalidFcDlHost[] = "Invalid value FC_DL_HOST = [%s]";
// The brackets make an empty or blank-padded setting visible: an empty value prints as "FC_DL_PATH
// = []". The argument must be a real string, since a null pointer for %s is undefined.
constexpr const char kInvalidFcDlPath[] = "Invalid value FC_DL_PATH = [%s]";
constexpr const char kInvalidFcProtocol[] = "Invalid value FC_PROTOCOL = [%s]";
constexpr const char kInvalidFcPlace[] = "Invalid value FC_PLACE = [%s]";
// From here the settings are reported as read. The text equals the tail of the matching "Invalid
// value" line, so a search for "FC_DL_HOST = [" finds both, and only the prefix tells a rejected
// value from an accepted one.
constexpr const char kFcDlHost[] = "FC_DL_HOST = [%s]";
constexpr const char kFcDlPath[] = "FC_DL_PATH = [%s]";
// Neither this path nor the FC_DL_PATH_IPDB one has an "Invalid value" text. An unset small
// database path is a legal state, in which the URL form of the download leaves the small database
// out.
constexpr const char kFcDlPathSmalldb[] = "FC_DL_PATH_SMALLDB = [%s]";
constexpr const char kFcDlPathIpdb[] = "FC_DL_PATH_IPDB = [%s]";
constexpr const char kFcProtocol[] = "FC_PROTOCOL = [%s]";
constexpr const char kFcPlace[] = "FC_PLACE = [%s]";
constexpr const char kFcReloadMethod[] = "FC_RELOAD_METHOD = [%s]";
constexpr const char kEndReadingConfig[] = "End reading config file.";
// The URL side has one Try line for the whole step, one for each of hvdb and smalldb, and a single
// Succeeded line. The last Try line before a gap in the trace therefore shows which database was
// being handled.
constexpr const char kTryDetachFCDBSharedMemory[] = "Try detach FCDB shared memory.";
constexpr const char kTryDetachHvdb[] = "Try detach hvdb.";
constexpr const char kTryDetachSmalldb[] = "Try detach smalldb.";
constexpr const char kSucceededDetachFCDBSharedMemory[] = "Succeeded detach FCDB shared memory.";
constexpr const char kTryDetachIPDBSharedMemory[] = "Try detach IPDB shared memory.";
constexpr const char kTryDetachIpdb[] = "Try detach ipdb.";
constexpr const char kSucceededDetachIPDBSharedMemory[] = "Succeeded detach IPDB shared memory.";
constexpr const char kTryUpdateKeywordDB[] = "Try update KeywordDB.";
// The number is the call's own return value and is formatted as an int; a wider type must be
// converted before it is passed.
constexpr const char kFailedCsmatchUpdateKeywordDB[] = "Failed csmatch_UpdateKeywordDB() ... return %d";
constexpr const char kSucceededUpdateKeywordDB[] = "Succeeded update KeywordDB.";
constexpr const char kTryReloadKeywordDB[] = "Try reload KeywordDB.";
constexpr const char kFailedReloadKeywordDB[] = "Failed ReloadKeywordDB() ... return %d";
constexpr const char kSucceededReloadKeywordDB[] = "Succeeded reload KeywordDB.";
/* ours */
constexpr const char kNoUrlObjects[] = "Failed to create the URL database objects.";
constexpr const char kNoIpObjects[] = "Failed to create the IP database objects.";

/* ---- cts_engine_check.h ---- */
constexpr const char kUrlMatch2OnSmalldbTarget[] = "url_match2 on smalldb, target = [%s]";
// The matcher's name is fixed inside these four texts, so the only argument is the target. The IP
// counterpart, kOnIpdbTarget, takes the name as an argument as well.
constexpr const char kUrlMatch2OnHvdbTarget[] = "url_match2 on hvdb, target = [%s]";
constexpr const char kUrlMatch3OnSmalldbTarget[] = "url_match3 on smalldb, target = [%s]";
constexpr const char kUrlMatch3OnHvdbTarget[] = "url_match3 on hvdb, target = [%s]";

/* ---- cts_engine_check.cpp ---- */
constexpr const char kMatchedCount[] = "Matched count. [%d] -> [%d] (%d delete(s))";
// Arguments are the count before, the count after and the number removed, for example "[5] -> [3]
// (2 delete(s))". The format does not derive the third number, so the caller must pass one that
// agrees with the other two.
constexpr const char kCheckByCascadeMatching[] = "check by CASCADE_MATCHING";
constexpr const char kCheckByLongestMatching[] = "check by LONGEST_MATCHING";
constexpr const char kCheckBySimpleMatching[] = "check by SIMPLE_MATCHING";
constexpr const char kCheckByDefaultMatching[] = "check by DEFAULT_MATCHING";
// Records that the caller asked for the default method but cascade matching is what runs; the
// plain default line above has no such substitution in its text.
constexpr const char kCheckByDefaultAsCascade[] = "check by DEFAULT_MATCHING(input) -> CASCADE_MATCHING(execute)";
// In this group the first number is the index inside the brackets and the second the value, as in
// "item.category[0] = 12". Both are ints, so swapped arguments compile without a warning and give
// a misleading trace.
constexpr const char kItemCategory[] = "item.category[%d] = %d";
constexpr const char kItemCategory2nd[] = "item.category_2nd[%d] = %d";
constexpr const char kItemCategory3rd[] = "item.category_3rd[%d] = %d";
constexpr const char kItemZolContentRating[] = "item.zol_content_rating[%d] = %d";
constexpr const char kItemZolNonStandard[] = "item.zol_non_standard[%d] = %d";
constexpr const char kItemZolIllegalContent[] = "item.zol_illegal_content[%d] = %d";
constexpr const char kItemZolBrandSafe[] = "item.zol_brand_safe[%d] = %d";
constexpr const char kItemLevel[] = "item.level[%d] = %d";
constexpr const char kItemReputation[] = "item.reputation[%d] = %d";
constexpr const char kItemAgeRating[] = "item.age_rating[%d] = %d";
// Prints hexadecimal with at least two digits: 5 gives 0x05, while 0x1ff is not cut. %x expects an
// unsigned int, and a negative signed char is widened first, so -128 would print as 0xffffff80
// unless it is converted to unsigned char.
constexpr const char kItemFlag[] = "item.flag[%d] = 0x%02x";
constexpr const char kItemDomainLength[] = "item.domain_length[%d] = %d";
constexpr const char kItemPathLength[] = "item.path_length[%d] = %d";
// The value has no brackets here, so an empty string leaves a line that ends in "= " and trailing
// blanks are hard to see. The same holds for the country code and the location string.
constexpr const char kItemTurl[] = "item.turl[%d] = %s";
constexpr const char kItemCountryCode[] = "item.country_code[%d] = %s";
constexpr const char kItemLocationString[] = "item.location_string[%d] = %s";
constexpr const char kItemCategoryGroupCount[] = "item.category_group_count[%d] = %d";
// Takes three ints: the item index, the group index within that item, then the value. For item 0,
// group 1, value 7 the line reads "item.category_group[0][1] = 7".
constexpr const char kItemCategoryGroup[] = "item.category_group[%d][%d] = %d";
constexpr const char kItemVolumeIndex[] = "item.volume_index[%d] = %d";
/* Completed with the matcher call's name, which is part of the text; the
 * user database engine shares these lines. */
constexpr const char kFailedCall[] = "Failed %s() ... return %d";
// Together with kFailedCall this gives "Failed url_match2() ... return -1" for a result of -1. The
// parentheses come from the format, so the names here must not carry their own.
constexpr const char kCallUrlMatch2[] = "url_match2";
constexpr const char kCallUrlMatch3[] = "url_match3";
constexpr const char kCallCheckCategorize[] = "check_categorize";
constexpr const char kCallCheckCategorizeForPrivateIp[] = "check_categorize_for_private_ip";
// Both arguments are strings, call name first and target second; the compiler cannot detect a
// swap.
constexpr const char kOnIpdbTarget[] = "%s on ipdb, target = [%s]";
// The identifier is spelled correctly but the text is not, so searching a trace for "unsupported"
// misses this line.
constexpr const char kUrlMatch3UnsupportedOnlyOnHvdb[] = "url_match3_unspported_url_only on hvdb, target = [%s]";
/* ours */
constexpr const char kItemIabT1Category[] = "item.iab_t1_category[%d] = %d";
constexpr const char kItemIabT2Category[] = "item.iab_t2_category[%d] = %d";
constexpr const char kItemIabT3Category[] = "item.iab_t3_category[%d] = %d";
constexpr const char kItemIabT4Category[] = "item.iab_t4_category[%d] = %d";

/* ---- cts_engine_download.cpp ---- */
constexpr const char kFailedDownloadGetInfoBySsl[] = "Failed download_get_info_by_ssl() ... return %d";
constexpr const char kTryDeltaDownloadFCDB[] = "Try delta download FCDB file.";
constexpr const char kTryDeltaDownloadIPDB[] = "Try delta download IPDB file.";
constexpr const char kTryDownloadDelta[] = "Try download delta file(%d).";
constexpr const char kRemoveDelta[] = "Remove delta file(%d).";
// Order is path, errno, strerror, with two spaces before "errno". Save errno right after the
// failed removal, because a later library call, logging included, may overwrite it before it is
// formatted.
constexpr const char kFailedRemoveDelt[] = "Failed remove delt file (%s).  errno = [%d] , strerror = [%s]";
constexpr const char kFailedRemoveNew[] = "Failed remove new file (%s).  errno = [%d] , strerror = [%s]";
constexpr const char kFailedRemoveTmp[] = "Failed remove tmp file (%s).  errno = [%d] , strerror = [%s]";
constexpr const char kSucceededDeltaDownloadFCDB[] = "Succeeded delta download FCDB file.";
constexpr const char kSucceededDeltaDownloadIPDB[] = "Succeeded delta download IPDB file.";
// The version comes from get_local_dbversion, which reads up to 10 bytes and adds no terminator.
// Its buffer must be zero-filled and hold at least 11 bytes for %s to stop correctly; a missing
// file then prints "[]".
constexpr const char kGettingLocalFCDBVersion[] = "Getting local FCDB version = [%s]";
constexpr const char kGettingLocalSmallDBVersion[] = "Getting local SmallDB version = [%s]";
constexpr const char kGettingLocalIPDBVersion[] = "Getting local IPDB version = [%s]";
// Here errno and strerror come first and the two paths, source then target, come last, the reverse
// of the removal texts above. The blank at the end is part of the line.
constexpr const char kRenameFailed[] = "rename failed. errno = [%d] , strerror = [%s], [%s] -> [%s] ";
constexpr const char kTryFullDownloadFCDB[] = "Try full download FCDB file.";
constexpr const char kSucceededFullDownloadFCDB[] = "Succeeded full download FCDB file.";
constexpr const char kFailedOpen[] = "Failed open file. file = %s , errno = %d , strerror = %s";
constexpr const char kFailedRead[] = "Failed read file. file = %s , errno = %d , strerror = %s";
// Logged with the download client's own result, whereas the caller receives the public code that
// map_file_result makes from it, so the number in the trace can differ from the one returned.
constexpr const char kFailedDownloadGet[] = "Failed download_get_file() ... return %d";
constexpr const char kFailedCssetshmDecompress[] = "Failed cssetshm_Decompress() ... return %d";
constexpr const char kFailedRemove[] = "Failed remove() ... return %d";
// Differs from kFailedOpen by the word "to" and by the spacing around the comma, so a search for
// one text does not find the other.
constexpr const char kFailedToOpenFile[] = "Failed to open file. file = %s ,errno = %d , strerror = %s";
constexpr const char kSucceededGetMd5sumFrom[] = "Succeeded to get md5sum from file. [%s,%s]";
// The expected digest is 32 digits taken from the 12th character of the delta list's first line.
// %s needs a terminated string, so a bare pointer into that line would also print whatever follows
// the digits.
constexpr const char kInputMd5sum[] = "input_md5sum = %s";
// The doubled underscore makes the label as long as "input_md5sum", 12 characters, so the two
// digests line up in the trace and a difference is easy to spot.
constexpr const char kFileMd5sum[] = "file__md5sum = %s";
constexpr const char kFailedGetMd5sumInput[] = "Failed get_file_md5sum ... [input=%s,file=%s]";
// The size is printed with %d, so a size_t must be converted to int first; passing it directly is
// undefined where the two differ in width, and sizes above 2147483647 cannot be shown on platforms
// with a 32-bit int.
constexpr const char kFailedMallocMemorySize[] = "Failed malloc memory. size = %d , errno = %d , strerror = %s";
constexpr const char kReturnByXdeltaCmdlineExec[] = "Return by kvt1_xdelta_cmdline_exec() ... [%d]";
constexpr const char kTryDownloadFCDBInfo[] = "Try download FCDB info.";
constexpr const char kSucceededDownloadFCDBInfo[] = "Succeeded download FCDB info.";
/* ours */
constexpr const char kNoDeltaThenFull[] = "No delta update available, then full download. ret = %d , lines = %d";
constexpr const char kImageOlderOfferFileAgain[] =
    "The image in use is older than its database file, then offering the installed file again. image=%s,file=%s";
constexpr const char kFailedLink[] = "Failed link file. file=%s,errno=%d,strerror=%s";
constexpr const char kFailedToReadFile[] = "Failed to read file. file = %s";
// The strings follow the xdelta3 command line: -s takes the next word, so the order is source,
// patch, output. With a chain, the first step reads the original source and a later one reads
// <name>.patched, the result so far, each writing <name>.tmp.
constexpr const char kCallXdelta3[] = "Call xdelta3 library api .. [xdelta3 -d -fs %s %s %s]";
constexpr const char kFailedKvt1XdeltaCmdlineExec[] = "Failed kvt1_xdelta_cmdline_exec() ... return %d";
// Reports the number and not a name because stem_of returns null for an unknown kind, which must
// not reach a %s.
constexpr const char kInvalidDatabaseKind[] = "Invalid database kind. kind = %d";
constexpr const char kNoDownloadPath[] = "No download path for the database. kind = %d";
// An information answer needs at least INFO_MIN_LINES lines, that is 2: version, then file
// address. One line or none is unusable. The count is an int, so a vector's size has to be
// converted.
constexpr const char kTooFewLines[] = "Too few lines in the server's answer. lines = %d";

/* ---- cts_engine_reload.cpp ---- */
/* A line made elsewhere: a reload time stamp, or a line of this table
 * that the caller chose. */
constexpr const char kCallerText[] = "%s";
constexpr const char kNotAttachedDueSameName[] = "Not attached due to same file name.";
constexpr const char kTryAttachFCDBSharedMemory[] = "Try attach FCDB shared memory.";
constexpr const char kTryAttachHvdb[] = "Try attach hvdb.";
constexpr const char kFailedUrlDbattach[] = "Failed url_dbattach() ... return %d";
constexpr const char kTryAttachSmalldb[] = "Try attach smalldb.";
// The wording differs from the hvdb line: "smalldb" stands before the call name and the result
// follows "ret =". A search for "Failed url_dbattach()" therefore finds only the main database's
// failures.
constexpr const char kFailedSmalldbUrlDbattach[] = "Failed smalldb url_dbattach(). ret = %d";
constexpr const char kSucceededAttachFCDBSharedMemory[] = "Succeeded attach FCDB shared memory.";
constexpr const char kEnabledReloadStandby[] = "Enabled KVT1_OPT_DBMNG_RELOAD_STANDBY";
// Begins with the words of kNotAttachedDueSameName, as the swap text does. A search without the
// final period finds the three cases together; the option name at the end separates them.
constexpr const char kNotAttachedSameNameStandby[] =
    "Not attached due to same file name. option = KVT1_OPT_DBMNG_RELOAD_STANDBY";
constexpr const char kTryAttachStandbyFCDBSharedMemory[] = "Try attach standby FCDB shared memory.";
constexpr const char kFailedUrlStandbyDbattach[] = "Failed url_standby_dbattach() ... return %d";
constexpr const char kTryAttachStandbySmalldbSharedMemory[] = "Try attach standby smalldb shared memory.";
constexpr const char kSucceededAttachStandbyFCDBSharedMemory[] = "Succeeded attach standby FCDB shared memory.";
constexpr const char kNotAttachedSameNameSwap[] =
    "Not attached due to same file name. option = KVT1_OPT_DBMNG_RELOAD_SWAP";
constexpr const char kEnabledReloadSwap[] = "Enabled KVT1_OPT_DBMNG_RELOAD_SWAP";
constexpr const char kTryAttachSwapFCDBSharedMemory[] = "Try attach swap FCDB shared memory.";
constexpr const char kTryAttachSwapSmalldbSharedMemory[] = "Try attach swap smalldb shared memory.";
constexpr const char kEnabledReloadRelease[] = "Enabled KVT1_OPT_DBMNG_RELOAD_RELEASE";
constexpr const char kTryAttachReleaseFCDBSharedMemory[] = "Try attach release FCDB shared memory.";
constexpr const char kTryAttachReleaseSmalldbSharedMemory[] = "Try attach release smalldb shared memory.";
constexpr const char kSucceededDetacheOldFCDBSharedMemory[] = "Succeeded detache old FCDB shared memory.";
// Methods 0 and 1 share this line, so the trace alone does not tell which of them was configured;
// the FC_RELOAD_METHOD line does. Method 2 has its own text at the end of this section.
constexpr const char kReloadMethod0Or1[] = "RELOAD_METHOD=0 or 1";
constexpr const char kTryAttachIPDBSharedMemory[] = "Try attach IPDB shared memory.";
constexpr const char kTryAttachIpdb[] = "Try attach ipdb.";
constexpr const char kSucceededAttachIPDBSharedMemory[] = "Succeeded attach IPDB shared memory.";
constexpr const char kTryAttachStandbyIPDBSharedMemory[] = "Try attach standby IPDB shared memory.";
// The matching Try line spells "standby" correctly, so a search for "standby IPDB" shows the
// attempt but never this success.
constexpr const char kSucceededAttachStahdbyIPDBSharedMemory[] = "Succeeded attach stahdby IPDB shared memory.";
constexpr const char kSucceededDetacheOldIPDBSharedMemory[] = "Succeeded detache old IPDB shared memory.";
constexpr const char kReloadMethodByConf[] = "Reload method is %s by conf";
constexpr const char kReloadMethod2[] = "RELOAD_METHOD=2";

/* ---- cts_engine_update.cpp ---- */
constexpr const char kRenaming[] = "Renaming file. %s => %s";
// Carries no file names; they appear in the kRenaming line, which has to be logged before the
// rename for a failure to be traceable. errno must be kept across that logging order, taken
// directly after the rename.
constexpr const char kFailedRename[] = "Failed to rename. errno = %d ,strerror = %s";
// Order is errno, strerror, path, and the two blanks at the end belong to the text. The word
// "fcdb" is fixed, so the path is what identifies the file concerned.
constexpr const char kReadingOpenFcdbFailed[] = "reading open fcdb failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kReadFcdbHeaderFailed[] = "read fcdb'header failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kWritintOpenFcdbInfoFailed[] =
    "writint open fcdb.info failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kWriteFcdbInfoFailed[] = "write fcdb.info failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kTryOverwriteFCDB[] = "Try overwrite FCDB file.";
constexpr const char kTryOverwriteSmallDB[] = "Try overwrite Small DB file.";
constexpr const char kSucceededOverwriteFCDB[] = "Succeeded overwrite FCDB file.";
constexpr const char kTryOverwriteIPDB[] = "Try overwrite IPDB file.";
constexpr const char kSucceededOverwriteIPDB[] = "Succeeded overwrite IPDB file.";
constexpr const char kTryUpdateFCDBSharedMemory[] = "Try update FCDB to shared memory.";
constexpr const char kSucceededUpdateFCDBSharedMemory[] = "Succeeded update FCDB to shared memory.";
constexpr const char kTryCreateHvdb[] = "Try create new shared memory for hvdb.";
// Has no final period, unlike the hvdb and ipdb lines beside it; a parser that expects one would
// skip the small database.
constexpr const char kTryCreateSmalldb[] = "Try create new shared memory for smalldb";
// Main version first, small version second. A matching pair need not look equal, since the small
// version is the main one without its first 3 characters: "ABC1234567" goes with "1234567".
constexpr const char kFcdbSmalldbVersions[] = "FCDB version: %s, SmallDB version: %s";
constexpr const char kSmalldbVersionMismatch[] =
    "DB version between FCDB and Small DB is mismatch, then deleting Small DB file.";
// Order is path, errno, strerror, as in kFailedUnlinkMmap; the "reading open" and "write" texts
// above put the path last.
constexpr const char kFailedUnlinkSmallDB[] = "Failed unlink Small DB file. file=%s,errno=%d,strerror=%s";
constexpr const char kFailedCssetshmCreateNewShm[] = "Failed cssetshm_CreateNewShm() ... return %d";
constexpr const char kTryUpdateIPDBSharedMemory[] = "Try update IPDB to shared memory.";
constexpr const char kSucceededUpdateIPDBSharedMemory[] = "Succeeded update IPDB to shared memory.";
constexpr const char kTryCreateIpdb[] = "Try create new shared memory for ipdb.";
constexpr const char kFailedCssetshmIpdbCreateNewShm[] = "Failed cssetshm_ipdb_CreateNewShm() ... return %d";
constexpr const char kFailedUnlinkMmap[] = "Failed unlink mmap. file=%s,errno=%d,strerror=%s";
constexpr const char kTryRemoveAllFCDB[] = "Try remove all FCDB shared memory.";
constexpr const char kSucceededRemoveAllFCDB[] = "Succeeded remove all FCDB shared memory.";
constexpr const char kTryRemoveAllIPDB[] = "Try remove all IPDB shared memory.";
constexpr const char kSucceededRemoveAllIPDB[] = "Succeeded remove all IPDB shared memory.";
/* ours */
constexpr const char kNewImageNotReady[] = "The new image is not ready. file=%s";
constexpr const char kFailedFlush[] = "Failed to flush file. file=%s,errno=%d,strerror=%s";
constexpr const char kFailedOpenDirectoryDir[] = "Failed to open directory. dir=%s,errno=%d,strerror=%s";
// Opens with the same words as kImageOlderOfferFileAgain in the download section. Only the part
// after "then" tells whether the image update is being finished or the installed file is offered
// again.
constexpr const char kImageOlderFinishUpdate[] =
    "The image in use is older than its database file, then finishing the image update. image=%s,file=%s";
constexpr const char kMetaJsonNotAnObject[] = "meta.json is not an object.";
// Takes the name as a string first and the reason as an int second; a reason held as text would
// not fit this format.
constexpr const char kCannotReadVersionReason[] = "Cannot read the version of %s. reason = %d";

}  // namespace cts_msg

#endif
