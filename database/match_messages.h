/* BYTE-EXACT TEXTS of the matchers and the image attach.
 *
 * Log readers and the people who grep the trace for these lines rely on
 * them as they are, misspellings included. Do not correct, reword or
 * re-space any of them; a new text gets a new entry. Texts marked "ours"
 * are this system's own additions and may be worded freely when they are
 * first written, then stay. */
#ifndef KVT1_DATABASE_MATCH_MESSAGES_H
#define KVT1_DATABASE_MATCH_MESSAGES_H

namespace match_msg {

/* ---- Attach: block chain ---- */
/* ours */
constexpr const char kUnknownBlock[] = "Block of type %llu (%llu bytes) is of no kind this image knows; skipped.";
// All three values are unsigned long long, in the order type, bytes present, bytes needed. A
// uint64_t needs a cast on platforms where it is plain unsigned long.
constexpr const char kShortBlock[] = "Block of type %llu has %llu bytes, %llu needed; skipped.";

/* ---- Image files: check, map, release, block chain ---- */
constexpr const char kExtraBlockOffBoundary[] =
    "Extra data block is not on an 8-byte boundary. type = %llu, offset = %llu";
// The two literals join into one text without a line break, so the log gets a single line. The
// order is type, size, offset, image size, while kExtraBlockOffBoundary puts the offset straight
// after the type.
constexpr const char kExtraBlockPassesTheEnd[] =
    "Extra data block passes the end of the image. type = %llu, size = %llu, "
    "offset = %llu, image size = %llu";
constexpr const char kFileNotFoundFile[] = "File not found .(file=%s)";
// The errno number and its strerror text come before the file name here.
// kFailedUnlinkFileFileErrnoStrerror starts with the file, so the two argument lists can't be
// exchanged: a %s that receives an int is undefined behaviour.
constexpr const char kFailedToOpenMmapFileErrnoStrerror[] = "Failed to open mmap_file .(errno=%d,strerror=%s,file=%s)";
constexpr const char kFailedToReadHeaderFromMmapFile[] =
    "Failed to read header from mmap_file .(errno=%d,strerror=%s,file=%s)";
constexpr const char kRefusedToUnlinkOldFormatFileOutside[] =
    "Refused to unlink old-format file outside the image files. file=%s";
constexpr const char kUnlinkFileBecauseOfOldDbFormat[] = "Unlink file.(%s), because of old db format.";
// File first, then errno, then strerror. The errno value has to be saved before another call that
// may change it, or the number and the text describe a different failure.
constexpr const char kFailedUnlinkFileFileErrnoStrerror[] = "Failed unlink file. file=%s,errno=%d,strerror=%s";
constexpr const char kFailedToReadMmapFileMMAPStatus[] = "Failed to read mmap_file MMAP status is not READY .(file=%s)";
constexpr const char kFailedOpenFileFileErrnoStrerror[] = "Failed open file. file=%s,errno=%d,strerror=%s";
// Both conversions are %d, so a 64-bit size has to be converted to int before it is passed.
constexpr const char kExpectedDataSizeAndActualDataSize[] =
    "Expected data size and actual data size was not equal. expect=%d, actual=%d";
constexpr const char kFailedMmapFileChecking[] = "Failed mmap file checking.";
constexpr const char kMMAPFileIsNotFound[] = "MMAP file is not found.";
constexpr const char kUsingMMAPFileFile[] = "Using MMAP file. file=%s";
constexpr const char kFailedOpenMMAPFileFileErrnoStrerror[] = "Failed open MMAP file. file=%s,errno=%d,strerror=%s";
constexpr const char kSucceededOpenMMAPFd[] = "Succeeded open MMAP fd = %d";
/* ours */
constexpr const char kMMAPFileNotLocked[] = "MMAP file is mapped without its shared lock. file=%s,errno=%d,strerror=%s";
constexpr const char kFailedStatMMAPFileFileErrnoStrerror[] = "Failed stat MMAP file. file=%s,errno=%d,strerror=%s";
// The conversion is unsigned long long, while the st_size that stat fills is a signed off_t, so
// the length needs a cast.
constexpr const char kSucceededStatMMAPFileLength[] = "Succeeded stat MMAP file. length=%llu";
constexpr const char kBeginToMmapMMAPFile[] = "Begin to mmap MMAP file.";
constexpr const char kFailedMmapMMAPFileFileErrnoStrerror[] = "Failed mmap MMAP file. file=%s,errno=%d,strerror=%s";
constexpr const char kCompleteToMmapMMAPFile[] = "Complete to mmap MMAP file.";
constexpr const char kFailedMMAPIsNotReady[] = "Failed MMAP is not Ready.";
constexpr const char kTryToRelease[] = "try to release %s.";
// Takes a name and then the int result, as kCloseReturn does. kMMAPMunmapReturn and
// kMMAPCloseReturn have the same wording with MMAP fixed in the text, so they take the result
// alone.
constexpr const char kMunmapReturn[] = "%s munmap return = %d";
constexpr const char kCloseReturn[] = "%s close return = %d";
// The type goes in as an int here, but kUnknownBlock and kShortBlock print a block type as
// unsigned long long, so the same value needs a different cast for each.
constexpr const char kExtraShmHeadPUiDataType[] = "ExtraShmHead:p->uiDataType = %d";
constexpr const char kExtraShmHeadPUiDataSize[] = "ExtraShmHead:p->uiDataSize = %d";
constexpr const char kLastExtraData[] = "Last extra data.";
constexpr const char kNextExtraShmHead[] = "Next extra shm head.";
constexpr const char kFailedUpdateDynamicCategoryInfo[] = "Failed update dynamic category info.";
// Zero-padded to at least four hex digits: 5 prints as [0x0005]. A wider value is printed in full,
// not cut.
constexpr const char kCheckCategoryInfoResult0x[] = "CheckCategoryInfo result = [0x%04x]";
constexpr const char kSucceedUpdateDynamicCategoryInfo[] = "Succeed update dynamic category info.";

/* ---- URL matcher: image life and category tables ---- */
constexpr const char kDBHasVersionset[] = "DB has versionset.";
constexpr const char kDBHasDynamicCategoryInfoIndex[] = "DB has dynamic category info index.";
// The id must end in a zero byte before it reaches %s. The id field of an index row has a fixed
// width and may fill it completely, which is why VersionSetUtil::is copies it and adds the
// terminator. The version is signed, the address and size unsigned.
constexpr const char kExtraDynCatHeadIdVersionAddressSize[] =
    "ExtraDynCatHead: id = %s, version = %lld, address = %llu, size = %llu";
constexpr const char kDBHasDynamicCategoryInfo[] = "DB has dynamic category info.";
constexpr const char kDBHasNoExtraData[] = "DB has no extra data.";
// The %s takes a word for the state of the pointer. Passing the table pointer itself would print
// image bytes up to the next zero byte. The same holds for the entries below, down to
// kExtraDataPDynCategoryDataIs.
constexpr const char kExtraDataPTranslateTableIs[] = "Extra data pTranslateTable is %s";
constexpr const char kExtraDataPTranslateTable2Is[] = "Extra data pTranslateTable2 is %s";
constexpr const char kExtraDataPHashIdxHashIs[] = "Extra data pHashIdx_hash is %s";
constexpr const char kExtraDataPHashInfoHashIs[] = "Extra data pHashInfo_hash is %s";
constexpr const char kExtraDataPCategoryInfoIs[] = "Extra data pCategoryInfo is %s";
constexpr const char kExtraDataPPathInfoIs[] = "Extra data pPathInfo is %s";
constexpr const char kExtraDataPVersionSetCountIs[] = "Extra data pVersionSetCount is %s";
constexpr const char kExtraDataPVersionSetIs[] = "Extra data pVersionSet is %s";
constexpr const char kExtraDataPDynCategoryCountIs[] = "Extra data pDynCategoryCount is %s";
constexpr const char kExtraDataPDynCategoryIdxIs[] = "Extra data pDynCategoryIdx is %s";
constexpr const char kExtraDataPDynCategoryDataIs[] = "Extra data pDynCategoryData is %s";
constexpr const char kMMAPFileIsCutShortFileLength[] = "MMAP file is cut short. file=%s,length=%llu";
// This and kRealShareMemorySizeStatStSize print two sizes of the same form. The field names in
// parentheses are fixed text, and each line takes one unsigned long long.
constexpr const char kBasicShareMemorySizeUiBasicShmSize[] = "Basic Share memory size (uiBasicShmSize) = %llu";
constexpr const char kRealShareMemorySizeStatStSize[] = "Real Share memory size (stat.st_size) = %llu";
constexpr const char kImageOfUnknownLengthItsBlocksAre[] = "Image of unknown length: its blocks are not used.";
constexpr const char kStartToAssignSharedMemory[] = "Start to assign shared memory";
constexpr const char kSharedMemoryIsAlreadyAssigned[] = "Shared memory is already assigned.";
constexpr const char kFailedToTryAttachMmapFileRet[] = "Failed to try_attach_mmap_file. ret=%d";
constexpr const char kSmallDBVersionDoesNotMatchThe[] = "Small DB version does not match the main DB version. file=%s";
constexpr const char kSharedMemoryIsAssigned[] = "Shared memory is assigned.";
constexpr const char kTryToUrlStandbyDbattach[] = "Try to url_standby_dbattach";
constexpr const char kSucceededToUrlStandbyDbattach[] = "Succeeded to url_standby_dbattach";
constexpr const char kTryToUrlSwapDbattach[] = "Try to url_swap_dbattach";
constexpr const char kFailedToSwapMMAPStandbyMmapPtr[] = "Failed to swap MMAP. standby_mmap_ptr_ == NULL";
constexpr const char kSucceededToUrlSwapDbattach[] = "Succeeded to url_swap_dbattach";
constexpr const char kTryToUrlReleaseDbattach[] = "Try to url_release_dbattach";
constexpr const char kSucceededToUrlReleaseDbattach[] = "Succeeded to url_release_dbattach";
constexpr const char kStartToReleaseMMAP[] = "Start to release MMAP.";
// One int and no name, unlike kMunmapReturn. A search for "munmap return = " finds both forms.
constexpr const char kMMAPMunmapReturn[] = "MMAP munmap return = %d";
constexpr const char kMMAPCloseReturn[] = "MMAP close return = %d";
constexpr const char kDeleteDynamicCategoryInfo[] = "Delete dynamic category info.";
constexpr const char kMMAPIsReleased[] = "MMAP is released.";
constexpr const char kSharedMemoryIsNotAssigned[] = "Shared memory is not assigned.";

/* ---- URL matcher: check-3 look-up ---- */
constexpr const char kSharedMemoryPointerIsNULL[] = "Shared memory pointer is NULL.";
constexpr const char kHashIndexPointerIsNULL[] = "Hash index pointer is NULL.";
// The parentheses take a short phrase that says what is inconsistent; the rest of the sentence is
// fixed.
constexpr const char kURLImageDataIsInconsistentTheImage[] =
    "URL image data is inconsistent (%s); the image is not usable.";
constexpr const char kInvalidURLIsDetected[] = "Invalid URL is detected.";
constexpr const char kPsPath[] = "psPath=%s";
constexpr const char kTmpPath[] = "tmpPath=%s";
constexpr const char kErrorIsDetectedDuringDomainAnalysis[] = "Error is detected during domain analysis.";
// The order is hash before, hash after, length before, length after. The hashes are unsigned
// 64-bit and the lengths signed. The 0x belongs to the text because %llx prints no prefix.
constexpr const char kCovertTldHashHash0x0xDomain[] =
    "covert tld hash. hash=[0x%llx => 0x%llx], domain_length=[%lld => %lld]";
// The form without lengths. It begins like the entry above, so a search for "covert tld hash."
// finds both.
constexpr const char kCovertTldHash0x0x[] = "covert tld hash. [0x%llx => 0x%llx]";
// Takes the index and then the value. kRCategoryIndex looks alike but has the word index as fixed
// text and takes the value alone.
constexpr const char kRCategory[] = "r->category[%d] = %d";
// The 10 is written into the text and equals URL_MATCH3_R_MAX_CATEGORIES. A change of that limit
// does not reach this line by itself.
constexpr const char kRCount10[] = "r->count > 10";
constexpr const char kDetectedReverseAddressForIPv6[] = "Detected reverse address for IPv6.";
constexpr const char kDetectedReverseAddressForIPv4[] = "Detected reverse address for IPv4.";

/* ---- URL matcher: check-2 look-up ---- */
constexpr const char kPath[] = "path        = [%s]";
// The blanks line up the equals signs of the path, filter_path and filter_catid lines. The
// brackets make an empty path or a trailing blank visible.
constexpr const char kFilterPath[] = "filter_path = [%s]";
constexpr const char kFilterCatid[] = "filter_catid= [%d]";
// Fixed text for the case where the filter path is the shorter side.
// kInPathFilterPathForwardedMatched is the reverse case and has a blank before its closing
// parenthesis, so one search pattern does not fit both.
constexpr const char kFilterPathInPathForwardedMatched[] = "(filter_path < in_path) == forwarded matched.";
// The first value is out_path and the second filter_path. Both are strings, so a swapped pair
// compiles and gives a misleading line.
constexpr const char kNotClearForwardedMatchedFromLongestDomain[] =
    "not clear. forwarded matched (from longest domain) out_path=[%s],filter_path=[%s]";
constexpr const char kForwardMatchedFilterOutPath[] = "forward matched[filter] out_path = [%s]";
constexpr const char kInPathFilterPathForwardedMatched[] = "(in_path < filter_path ) == forwarded matched.";
constexpr const char kForwardMatchedInputOutPath[] = "forward matched[input] out_path = [%s]";
constexpr const char kUnmatchedOutPath[] = "unmatched out_path = [%s]";
constexpr const char kOutDomainMatched0[] = "out_domain_matched == 0";
// There is no blank between != and 0, while the entry above has one after ==. A search for "!= 0"
// does not find this line.
constexpr const char kOutDomainMatched02[] = "out_domain_matched !=0";
constexpr const char kTargetCatidStrFilterSiCategory[] = "target_catid[%d] == strFilter.siCategory[%d]";
constexpr const char kGetMatchedPathFromCatidDomainPath[] = "Get matched path from catid = %d,domain = %s,path=%s";
// Names the limit instead of printing it. URL_MATCH_TURL_R_MAX_CATEGORIES is 10, so the usable
// item indexes are 0 to 9.
constexpr const char kFailedToAddResultCountURLMATCH[] =
    "Failed to add result. count >= URL_MATCH_TURL_R_MAX_CATEGORIES";
constexpr const char kGetUnmatchedDomain[] = "Get unmatched domain.";
constexpr const char kRCount[] = "r->count = %d";
// The words after the comma tell which rule moved the index: domain, path, or the generic flag in
// kUpdateResultIndexByFlagKVT1CHECK2. The part up to the comma is the same in all three, so one
// search follows every move.
constexpr const char kUpdateResultIndexByDomain[] = "update result_index = %d , by domain";
constexpr const char kUpdateResultIndexByPath[] = "update result_index = %d , by path";
constexpr const char kCompleteResultIndex[] = "complete result_index = %d";
constexpr const char kUpdateResultIndexByFlagKVT1CHECK2[] =
    "update result_index = %d , by flag(KVT1_CHECK2_FLAG_GENERIC)";
constexpr const char kMatchedCatid[] = "Matched catid = %d";
constexpr const char kUnmatchedURL[] = "Unmatched URL.";
constexpr const char kUnmatchedDomainURLButMatchedWithPath[] = "Unmatched domain URL, but matched with path.";
constexpr const char kMatchedUrlCount[] = "matched url count = %d";
constexpr const char kKVT1OPTCHECK2LONGESTMATCHINGIsEnabled[] = "KVT1_OPT_CHECK2_LONGEST_MATCHING is enabled";
// Differs from the next entry by == against !=, and the constants differ only by the final 2.
// Using the wrong one compiles and reverses what the log says.
constexpr const char kMatchedUrlHASRIGHT[] = "matched url [%s] == HAS_RIGHT";
constexpr const char kMatchedUrlHASRIGHT2[] = "matched url [%s] != HAS_RIGHT";
// The closing parenthesis at the end is part of the text, as in the cascade entry. The
// longest-matching entry ends without one, so an exact search has to allow for this.
constexpr const char kKVT1OPTCHECK2LONGESTCLEARHASLEFT[] = "KVT1_OPT_CHECK2_LONGEST_CLEAR_HAS_LEFT is enabled)";
// The index is decimal and the flag hex, to be read against the KVT1_CHECK2_FLAG_ bits: 0x18 is
// HASLEFT (0x08) together with HASRIGHT (0x10).
constexpr const char kMatchedFlag0x[] = "matched flag[%d] = 0x%x";
constexpr const char kMatchedUrlHASLEFT[] = "matched url [%s] == HAS_LEFT";
constexpr const char kPsDomain[] = "psDomain = [%s]";
// Same value name as kPsPath, but with blanks and brackets, so the two forms can be told apart in
// a log.
constexpr const char kPsPath2[] = "psPath = [%s]";
constexpr const char kMatchedScheme[] = "matched_scheme = [%s]";
constexpr const char kMatchedDomain[] = "matched_domain = [%s]";
constexpr const char kMatchedPath[] = "matched_path = [%s]";
// The pattern notation is plain text; nothing evaluates it, and the line takes no argument.
constexpr const char kPsDomainWww[] = "psDomain ~= ^www.";
// The number in parentheses separates this from the otherwise equal text of
// kClearHASLEFTAndResetMatchedDomain2, so a log line points to one of the two.
constexpr const char kClearHASLEFTAndResetMatchedDomain[] = "clear HAS_LEFT and reset matched_domain.(1)";
constexpr const char kMatchedDomainPsDomain[] = "matched_domain == psDomain";
constexpr const char kMatchedDomainPsDomain2[] = "matched_domain != psDomain";
constexpr const char kClearHASLEFTAndResetMatchedDomain2[] = "clear HAS_LEFT and reset matched_domain.(2)";
constexpr const char kClearHASRIGHT2[] = "clear HAS_RIGHT.(2)";
constexpr const char kClearHASMORE[] = "clear HAS_MORE";
constexpr const char kKVT1OPTCHECK2CASCADEMATCHINGIsEnabled[] = "KVT1_OPT_CHECK2_CASCADE_MATCHING is enabled)";

/* ---- IP matcher ---- */
constexpr const char kTheTableHasNoPropertyTableIt[] = "The %s table has no property table; it is not searched.";
// The order is table name, count found, rows searched. With the counts 500 and 200 the line says
// that 500 is larger than the tables and 200 rows are searched.
constexpr const char kTheCountIsLargerThanItsTables[] =
    "The %s count %llu is larger than its tables; %llu rows are searched.";
// The general form of the pointer lines above: the name comes first, then a word for its state.
constexpr const char kExtraDataIs[] = "Extra data %s is %s";
constexpr const char kMMAPFileIsCutItsDataRuns[] = "MMAP file is cut: its data runs past the end of the file. file=%s";
// The record number is a 32-bit unsigned value and the record total a 64-bit one, so the two need
// different argument types.
constexpr const char kCategoryRecordIsNotInTheImage[] = "Category record %u is not in the image (%llu records).";
// In this group the word index is fixed text and no item number is printed. Lines of several items
// can be told apart only by their order in the log.
constexpr const char kRCategoryIndex[] = "r->category[index] = %d";
constexpr const char kRCategory2ndIndex[] = "r->category_2nd[index] = %d";
constexpr const char kRCategory3rdIndex[] = "r->category_3rd[index] = %d";
constexpr const char kRAgeRatingIndex[] = "r->age_rating[index] = %d";
constexpr const char kRReputationIndex[] = "r->reputation[index] = %d";
constexpr const char kRVolumeIndexIndex[] = "r->volume_index[index] = %d";
constexpr const char kRFlagIndex[] = "r->flag[index] = %d";
constexpr const char kRCountryCodeLengthIndex[] = "r->country_code_length[index] = %d";
constexpr const char kRLocationStringLengthIndex[] = "r->location_string_length[index] = %d";
// Takes a terminated string, while kRCountryCodeLengthIndex takes the length as an int.
constexpr const char kRCountryCodeIndex[] = "r->country_code[index] = %s";
constexpr const char kRLocationStringIndex[] = "r->location_string[index] = %s";
constexpr const char kRCategoryGroupCountIndex[] = "r->category_group_count[index] = %d";
// The first bracket is fixed text and the second is filled in. Group position 3 with value 7
// prints r->category_group[index][3] = 7.
constexpr const char kRCategoryGroupIndex[] = "r->category_group[index][%d] = %d";

}  // namespace match_msg

#endif
