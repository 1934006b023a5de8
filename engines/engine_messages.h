/* BYTE-EXACT TEXTS of the helpers the engines share: configuration
 * reader, meta.json, archive download and unpacking.
 *
 * Callers, log parsers and the people who grep the trace for these lines
 * rely on them as they are, misspellings included. Do not correct,
 * reword or re-space any of them; a new text gets a new entry. Texts
 * marked "ours" are this system's own additions and may be worded
 * freely when they are first written, then stay. */
#ifndef KVT1_ENGINES_ENGINE_MESSAGES_H
#define KVT1_ENGINES_ENGINE_MESSAGES_H

namespace engine_msg {

/* ---- engine_conf.cpp ---- */
constexpr const char kFailOpenConf[] = "Fail open file . file = %s , errno = %d, strerror = %s";

/* ---- meta_json.cpp ---- */
constexpr const char kFailedToReadJson[] = "Failed to read %s. ret = %d, %s";
constexpr const char kFailedReadJsonParse[] = "Failed to read %s, because of json parsing error. %s";
constexpr const char kFailedWriteJsonError[] = "Failed to write %s, because of json error. %s";
constexpr const char kFailedToOpenJson[] = "Failed to open %s. ret = %d, %s";
constexpr const char kSuccessfullySaved[] = "Successfully saved file. file=%s";
/* ours */
constexpr const char kRemovedUnnamedImage[] = "Removed the image that meta.json could not name. file=%s";
constexpr const char kFailedToWriteJson[] = "Failed to write %s. ret = %d, %s";
constexpr const char kMetaJsonNotAnObject[] = "meta.json is not an object.";
constexpr const char kInvalidMemberKind[] = "Invalid meta.json member %s: neither null nor a text.";
constexpr const char kInvalidMemberName[] = "Invalid meta.json member %s = [%s]: not a file name.";

/* ---- db_dir.cpp ---- */
/* ours */
constexpr const char kFailedSyncDirectory[] = "Failed to sync directory. dir=%s,errno=%d,strerror=%s";
constexpr const char kRemovedUnnamedImageNoMap[] =
    "Removed an image that no meta.json names and no process maps. file=%s/%s";
constexpr const char kKeptUnnamedImageInUse[] = "Kept an image that no meta.json names: a process maps it. file=%s/%s";
constexpr const char kImagesKeptNoMeta[] = "Kept every image of %s: its meta.json cannot be read.";
constexpr const char kLeftoversLaterWorkUnderWay[] = "Leftovers of %s stay for now: other work is under way there.";
constexpr const char kWorkWithoutDirLock[] = "Working in %s without the directory lock. errno=%d,strerror=%s";

/* ---- archive_download.cpp ---- */
constexpr const char kFailedOpenFile[] = "Failed open file. file = %s , errno = %d , strerror = %s";
constexpr const char kFailedReadFile[] = "Failed read file. file = %s , errno = %d , strerror = %s";
constexpr const char kFailedToOpenFile[] = "Failed to open file. errno = [%d] , strerror = [%s], file = [%s]";
constexpr const char kFailedToWriteFile[] = "Failed to write file. errno = [%d] , strerror = [%s], file = [%s]";
constexpr const char kInvalidFcProtocol[] = "Invalid value FC_PROTOCOL = [%s]";
/* ours */
constexpr const char kGettingVersion[] = "Getting %s version = [%s]";
constexpr const char kSucceededDownloadInfo[] = "Succeeded download %s info.";
constexpr const char kTryFullDownload[] = "Try full download %s file.";
constexpr const char kSucceededFullDownload[] = "Succeeded full download %s file.";

/* ---- archive_unpack.cpp ---- */
/* ours */
constexpr const char kRefusedDirectoryMember[] = "Refused a directory member. [%s]";
constexpr const char kRefusedIrregularMember[] = "Refused a member that is no accepted regular file. [%s]";
constexpr const char kFailedListArchive[] = "Failed to list the archive. ret = %d , status = %d , archive = [%s]";
constexpr const char kRefusedMember[] = "Refused an archive member. member = [%s] , archive = [%s]";
constexpr const char kRefusedMemberTooLarge[] =
    "Refused an archive member above the size limit. member = [%s] , size = %llu , archive = [%s]";
constexpr const char kFailedCreateStagingDirectory[] =
    "Failed to create a staging directory. errno = [%d] , strerror = [%s], [%s]";
constexpr const char kUnpackedDiffersFromListing[] = "Unpacked files differ from the listing. archive = [%s]";

}  // namespace engine_msg

#endif
