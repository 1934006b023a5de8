/* BYTE-EXACT TEXTS of the database builders and the file walker.
 *
 * Log readers and the people who grep the trace for these lines rely on
 * them as they are, misspellings included ("Readed", "finised", "nomal",
 * "strerrno"). Do not correct, reword or re-space any of them; a new text
 * gets a new entry. Texts marked "ours" are this system's own additions
 * and may be worded freely when they are first written, then stay. */
#ifndef KVT1_DATABASE_DB_MESSAGES_H
#define KVT1_DATABASE_DB_MESSAGES_H

namespace db_msg {

/* ---- Record walk (both builders) ---- */
constexpr const char kBasicDataSize[] = "Basic data size = %llu";
constexpr const char kReadEndOfFile[] = "Try fread next extra data . return End of File.";
constexpr const char kCheckEndOfFile[] = "Try read next data. return End of File.";
constexpr const char kHeaderHead[] = "Readed data:header.head[%d] = 0x%x(%c)";
constexpr const char kHeaderSize[] = "Readed data:header.header_size = %lu";
constexpr const char kHeaderBodySize[] = "Readed data:header.body_size = %lu";
constexpr const char kHeaderName[] = "Readed data:header.name = %s";
constexpr const char kHeaderBodySize2[] = "Readed data:header.body_size2 = %llu";
constexpr const char kExtraSize[] = "ExtraSize = before:%llu , after:%llu , delta:%llu (padding = %llu)";
constexpr const char kDynCatHead[] = "ExtraDynCatHead: id = %s, version = %lld, address = %llu, size = %llu";
constexpr const char kDynCategoryData[] = "pShmPtr->pDynCategoryData = %llu";
constexpr const char kIpCategoryGroupData[] = "pShmPtr->pIPCategoryGroupData = %llu";
/* ours */
constexpr const char kListEnds[] = "Record list ends at offset %llu: kind marker is neither EX00 nor EN00.";
constexpr const char kRecordHeaderCut[] =
    "Failed reading Db file(3). The record header at offset %llu needs %u bytes, %llu remain.";
constexpr const char kRecordHeaderSize[] =
    "Failed reading Db file(3). The record at offset %llu has header_size %u, not %u.";
constexpr const char kRecordBodyCut[] =
    "Failed reading Db file(4). The body of record \"%s\" at offset %llu needs %llu bytes, %llu remain.";
constexpr const char kNoRoom[] = "Extra data does not fit the image. offset = %llu, length = %llu";
constexpr const char kMoreTablesThanCounted[] = "More category tables than counted. name = %s";
constexpr const char kNoIndexRecord[] =
    "URL data file (%s) has no %s record: its record list is missing or cut (the list ends at offset %llu).";

/* ---- Builders: start, file faults, image file ---- */
constexpr const char kStartUrl[] = "Start reading URL data file (%s)";
constexpr const char kStartIp[] = "Start reading IP data file (%s)";
constexpr const char kCreatingImage[] = "Creating MMAP file is %s.";
constexpr const char kCannotOpenUrl[] = "Cannot open URL data file (%s),errno=%d,strerror=%s";
constexpr const char kCannotOpenSmall[] =
    "Cannot open URL data file (%s),errno=%d,strerror=%s. The process was finised with nomal end because of smalldb.";
constexpr const char kCannotOpenIp[] = "Cannot open IP data file (%s),errno=%d,strerror=%s";
constexpr const char kCannotReadUrl[] = "Cannot read URL data file (%s) %d";
constexpr const char kCannotReadIp[] = "Cannot read IP data file (%s) %d";
constexpr const char kExtraTotal[] = "Extra Data exists. total size = %llu bytes.";
constexpr const char kImageSize[] = "Memory size required for shared memory is %llu bytes.";
constexpr const char kImageOpenFailed[] = "Failed open mmap file. file=%s,errno=%d,strerror=%s";
constexpr const char kImageWriteFailed[] = "Failed write mmap file. file=%s,errno=%d,strerror=%s";
constexpr const char kImageOpened[] = "Open MMAP succeeded. mmap_fd = %d.";
constexpr const char kImageFilled[] = "Make MMAP file succeeded. mmap_fd = %d,page_size = %d.";
constexpr const char kImageMapFailed[] = "Cannot assign mmap. errno=%d,strerror=%s";
constexpr const char kImageMapped[] = "Mapped MMAP succeeded. mmap_fd = %d,pStart = 0x%llx.";
constexpr const char kImageMsync[] = "MMAP msync return = %d";
constexpr const char kImageMunmap[] = "MMAP munmap return = %d";
constexpr const char kImageClose[] = "MMAP close return = %d";
constexpr const char kRenameFailed[] = "Failed to rename. errno = %d ,strerror = %s";
constexpr const char kMainPartUrlFailed[] =
    "Error occurs while reading URL data file. errno=%d,strerrno=%s,sz=%d,szRead=%d";
constexpr const char kMainPartIpFailed[] =
    "Error occurs while reading IP data file. errno=%d,strerrno=%s,sz=%d,szRead=%d";
constexpr const char kUrlDataRead[] = "URL data is read.";
constexpr const char kIpDataRead[] = "IP data is read.";
constexpr const char kReadExtraFailed[] = "Error Failed ReadExtraData.";
constexpr const char kHashIndexStart[] = "Start create hash index ";
constexpr const char kHashIndexEnd[] = "End create hash index ";
/* ours */
constexpr const char kImageNotDurable[] = "New image could not be made durable (%s). file=%s,errno=%d,strerror=%s";
constexpr const char kUnknownBlockKind[] = "Record \"%s\" has no image block kind.";
constexpr const char kStaleDirRefused[] = "Refused to clear temporaries of directory (%s).";
constexpr const char kStaleDirOpenFailed[] = "Cannot open directory (%s),errno=%d,strerror=%s";
constexpr const char kStaleRemoved[] = "Removed leftover temporary file %s/%s.";
constexpr const char kBuildFailed[] = "Image build failed. result = %d";

/* ---- Inflating a downloaded file (CCsCommon::Decompress) ---- */
/* The texts of the lines "Cannot write expansion data (1)" and "(2)", with
 * the errno added in the way of the file faults above. */
constexpr const char kCannotWriteExpansion1[] = "Cannot write expansion data (1),errno=%d,strerror=%s";
constexpr const char kCannotWriteExpansion2[] = "Cannot write expansion data (2),errno=%d,strerror=%s";

}  // namespace db_msg

#endif
