/* BYTE-EXACT TEXTS of the user database engine and its editing.
 *
 * Callers, log parsers and the people who grep the trace for these lines
 * rely on them as they are, misspellings included ("writint", "fcdb'header",
 * "deamon"). Do not correct, reword or re-space any of them; a new text
 * gets a new entry. Texts marked "ours" are this system's own additions
 * and may be worded freely when they are first written, then stay. */
#ifndef KVT1_ENGINES_SC_ENGINE_MESSAGES_H
#define KVT1_ENGINES_SC_ENGINE_MESSAGES_H

namespace sc_msg {

/* ---- sc_engine.cpp ---- */
constexpr const char kFailedOpen[] = "Failed open file. file = %s , errno = %d , strerror = %s";
// The constants are constexpr arrays at namespace scope and so have internal linkage: several
// sources can include this header without duplicate definitions.
constexpr const char kFailedRead[] = "Failed read file. file = %s , errno = %d , strerror = %s";
constexpr const char kGettingLocalSCDBVersion[] = "Getting local SCDB version = [%s]";
constexpr const char kScMmapEnabled[] = "SC_MMAP_ENABLED = [%s]";
constexpr const char kEndReadingConfig[] = "End reading config file.";
constexpr const char kTryAttachSCDBSharedMemory[] = "Try attach SCDB shared memory.";
constexpr const char kSucceededAttachSCDBSharedMemory[] = "Succeeded attach SCDB shared memory.";
constexpr const char kFailedUrlDbattach[] = "Failed url_dbattach() ... return %d";
constexpr const char kNotAttachedDueSameName[] = "Not attached due to same file name.";
constexpr const char kTryDetachSCDBSharedMemory[] = "Try detach SCDB shared memory.";
constexpr const char kSucceededDetachSCDBSharedMemory[] = "Succeeded detach SCDB shared memory.";
constexpr const char kFailedUrlDbdetach[] = "Failed url_dbdetach() ... return %d";
constexpr const char kTryUpdateSCDBSharedMemory[] = "Try update SCDB to shared memory.";
constexpr const char kTryForcedCreateNewSharedMemory[] = "Try forced create new shared memory for scdb.";
constexpr const char kTryCreateNewSharedMemoryFor[] = "Try create new shared memory for scdb.";
constexpr const char kRenaming[] = "Renaming file. %s => %s";
// The space stands before the second comma, not after it. kFailedRenameSrcDest below is a separate
// text that also names both paths, so the two are not interchangeable.
constexpr const char kFailedRename[] = "Failed to rename. errno = %d ,strerror = %s";
constexpr const char kFailedCssetshmCreateNewShm[] = "Failed cssetshm_CreateNewShm() ... return %d";
constexpr const char kSucceededUpdateSCDBSharedMemory[] = "Succeeded update SCDB to shared memory.";
constexpr const char kTryRemoveAllSCDBSharedMemory[] = "Try remove all SCDB shared memory.";
constexpr const char kFailedUnlinkMmap[] = "Failed unlink mmap. file=%s,errno=%d,strerror=%s";
constexpr const char kSucceededRemoveAllSCDBSharedMemory[] = "Succeeded remove all SCDB shared memory.";
constexpr const char kSCDBNotFoundMakeNull[] = "SCDB file is not found. make null file.";
constexpr const char kFailedScEngineMakeCommit[] = "Failed sc_engine_make_commit.";
constexpr const char kUrlMatch2Target[] = "url_match2 target = [%s]";
// The item texts from here to kItemTurl, and the two after kUrlMatch3Target, take the index first
// and the value second.
constexpr const char kItemCategory[] = "item.category[%d] = %d";
constexpr const char kItemCategory2nd[] = "item.category_2nd[%d] = %d";
constexpr const char kItemCategory3rd[] = "item.category_3rd[%d] = %d";
constexpr const char kItemLevel[] = "item.level[%d] = %d";
// Prints at least two hexadecimal digits, padded with zero: a flag of 5 appears as 0x05.
constexpr const char kItemFlag[] = "item.flag[%d] = 0x%02x";
constexpr const char kItemDomainLength[] = "item.domain_length[%d] = %d";
constexpr const char kItemPathLength[] = "item.path_length[%d] = %d";
constexpr const char kItemTurl[] = "item.turl[%d] = %s";
constexpr const char kUrlMatch3Target[] = "url_match3 target = [%s]";
constexpr const char kItemReputation[] = "item.reputation[%d] = %d";
constexpr const char kItemAgeRating[] = "item.age_rating[%d] = %d";
// The two spaces at the end are part of the text, here and in the next three entries.
constexpr const char kReadingOpenScdbFailed[] = "reading open scdb failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kReadFcdbHeaderFailed[] = "read fcdb'header failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kWritintOpenScdbInfoFailed[] =
    "writint open scdb.info failed. errno = [%d] , strerror = [%s], [%s]  ";
constexpr const char kWriteScdbInfoFailed[] = "write scdb.info failed. errno = [%d] , strerror = [%s], [%s]  ";
/* ours */
constexpr const char kNoUserObjects[] = "Failed to allocate the user database objects.";
constexpr const char kMetaJsonNotAnObject[] = "meta.json is not an object.";
constexpr const char kInvalidScdbVersionForImage[] = "Invalid SCDB version for an image name. file = %s";

/* ---- sc_engine_make.cpp ---- */
constexpr const char kFailedUnlink[] = "Failed unlink file. file = %s , errno = %d , strerror = %s";
// Logged at level 4 directly before kUsrdbMaxCount, so the two lines together show the count
// against the limit for each add that gets as far as the limit check.
constexpr const char kCsmakedbCountUrlData[] = "csmakedb->count_url_data() = %d";
// There is a space after the equals sign but none before it. The limit is held as a long, so the
// caller casts it to int to match %d.
constexpr const char kUsrdbMaxCount[] = "g_deamon_property.USRDB_MAX_COUNT= %d";
// Logged only for an entry that is not pending yet; repeating a pending one at the limit does not
// produce it.
constexpr const char kOverMaxUsrdbCount[] = "Over max usrdb count.";
constexpr const char kFailedRenameSrcDest[] = "Failed rename. src=%s,dest=%s,errno=%d,strerror=%s";
// Written before any argument is checked, so refused adds show up too. A null URL is logged as an
// empty one.
constexpr const char kAddUsrDbCategoryIdGroupId[] = "Add usrDb category_id=%d,group_id=%d,url=%s";
// Shared by the URL, hash and user category adds; the function name given to WriteLog tells them
// apart.
constexpr const char kInvalidCategoryId[] = "Invalid category_id.";
constexpr const char kInvalidGroupId[] = "Invalid group_id.";
constexpr const char kHashUsrDbCategoryIdUrl[] = "Hash usrDb category_id=%d,url=%s";
// Reports a text that is too long, as do the next three; a null or empty one passes.
constexpr const char kInvalidFileType[] = "Invalid file_type.";
constexpr const char kInvalidCategoryName[] = "Invalid category_name.";
constexpr const char kInvalidDescription[] = "Invalid description.";
constexpr const char kInvalidExtraInfo[] = "Invalid extra_info.";
// The path is that of scdb.new, found before a category commit has created its own.
constexpr const char kAlreadyExistsTemporaryUserdb[] = "Already exists temporary userdb file. [%s]";
// Covers a failed open or fstat of scdb.now. A failure of mmap itself uses kCannotAssignMmap,
// which names no file.
constexpr const char kFailedOpenMmap[] = "Failed open mmap file. file=%s,errno=%d,strerror=%s";
constexpr const char kCannotAssignMmap[] = "Cannot assign mmap. errno=%d,strerror=%s";
// Also used when the file was created but fdopen could not make a stream of it.
constexpr const char kFailedOpenDbfile[] = "Failed open dbfile. file=%s,errno=%d,strerror=%s";
// Logged at level 2 although it says "Failed": the category commit carries on and installs the
// file. The code is printed in hexadecimal.
constexpr const char kNoUserCategory[] =
    "Failed write user defined category, because user defined category did not exist. file = %s, ret = 0x%x";
// Unlike kNoUserCategory, this one ends the commit, and the new file is removed.
constexpr const char kFailedWriteUserCategory[] = "Failed write user defined category. file = %s, ret = 0x%x";
/* ours */
constexpr const char kInvalidUserdbSize[] = "Invalid userdb file. file=%s,size=%lld";
// %u fits the 32-bit head_length as it was read from the file, before it is used as an offset.
constexpr const char kInvalidUserdbHead[] = "Invalid userdb file head. file=%s,head_length=%u";
// Used for the head, for each copied record and for the final flush and close, so the line alone
// does not tell which step failed.
constexpr const char kFailedWriteDbfile[] = "Failed write dbfile. file=%s,errno=%d,strerror=%s";
// The offset counts from the start of the file to the record's header. Both values are 64-bit and
// are cast to unsigned long long to match %llu.
constexpr const char kInvalidUserdbRecord[] = "Invalid userdb record. file=%s,offset=%llu,body_size=%llu";

}  // namespace sc_msg

#endif
