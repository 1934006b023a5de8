/* Installation of downloaded database files, the image update and the
 * image files of the URL database engine.
 *
 * Installation renames <name>.new onto <name>.now (rename alone: the
 * current file is never removed first, so a failed install leaves it in
 * place) and then writes the version file <name>.info. The image update
 * builds <name>.now.<version>.<NNN>.map from the current file through the
 * image builders (as <image>.temp, renamed once the builder has finished
 * and the image is READY) and names it in the meta.json object; a failed
 * build leaves the previous image and its meta.json member as they were.
 *
 * Sequence numbers start at 001 for each version and go on past 999 with
 * more digits (1000, 1001, ...); listings order the names by version and
 * then by the number's value, so a longer number sorts after a shorter
 * one and the newest image is always the last. */
#ifndef KVT1_ENGINES_CTS_ENGINE_UPDATE_H
#define KVT1_ENGINES_CTS_ENGINE_UPDATE_H

#include <string>
#include <vector>

#include "common/handle.h"

namespace picojson {
class value;
}

/* Option bits. */
#define FC_UPDATE_OPT_MAIN 0x1
#define FC_UPDATE_OPT_SMALL 0x8
#define FC_UPDATE_OPT_IPDB 0x1000

/* Installs fcdb.new (bit 0x1) and/or fcdbsmall.new (bit 0x8); 0 = both.
 * 0, KVT1_ERR_INTERNAL (no configuration), KVT1_ERR_DL_WRITEFAIL (the main
 * file, or the small one when only it was asked for, could not be put in
 * place; the current file stays), or the version file's failure
 * (KVT1_ERR_DL_OPENFAIL / KVT1_ERR_DL_READFAIL / KVT1_ERR_DL_WRITEFAIL)
 * after a successful install. A missing small file with the main one is
 * only a warning. */
int fc_engine_download_complete(handle_t_ *handle, int option);
/* Installs ipdb.new; the int is not used. Results as above. */
int fc_engine_ipdb_download_complete(handle_t_ *handle, int unused);

/* Builds the main (0x1) and/or small (0x8) image (0 = both) and sets
 * "fcdb" / "fcdbsmall" in meta for the images built. 0,
 * KVT1_ERR_INTERNAL, KVT1_ERR_INVALIDPARAMETER (meta is not an object),
 * KVT1_ERR_DBFILEOPENFAIL, KVT1_ERR_DBFILEINVALID (unreadable head or
 * records, or a version unfit for a file name), KVT1_ERR_SHMCREATEFAIL,
 * KVT1_ERR_NOTENOUGHMEMORY, or the version file's failure. Without the URL
 * databases in use nothing is done and the result is 0. */
int fc_engine_update(handle_t_ *handle, int option, picojson::value *meta);
/* The same for the IP image (option 0 or bit 0x1000), member "ipdb". */
int fc_engine_update_ipdb(handle_t_ *handle, int option, picojson::value *meta);

/* Deletes every image file of the main and small URL databases (or of the
 * IP database); meta.json is not changed. 0, or KVT1_ERR_INTERNAL. */
int fc_engine_clear(handle_t_ *handle, int unused, picojson::value *meta);
int fc_engine_clear_ipdb(handle_t_ *handle, int unused, picojson::value *meta);

/* ---- Image files (module tools_dbmng) ---- */

/* Appends the names in dir that begin with prefix and end in ".map" to
 * names, then sorts all of names oldest first (by version, then by the
 * sequence number's value). 0. */
int tools_dbmng_mmap_files(std::string &dir, std::string &prefix, std::vector<std::string> &names);
/* The newest such name into latest; unchanged when there is none. 0. */
int tools_dbmng_get_latest_mmap_file(std::string &dir, std::string &prefix, std::string &latest);
/* The unsorted listing both use (directory order). */
void tools_dbmng_get_mmap_files(std::string &dir, std::string &prefix, std::vector<std::string> &names);
/* The order of the listings: true when a is older than b. */
bool tools_dbmng_name_less(const std::string &a, const std::string &b);

namespace fc_update {

/* Writes <name>.info (kind 1 fcdb, 3 ipdb) from the first 10 bytes of
 * <name>.now, through a new file renamed into place. 0,
 * KVT1_ERR_DL_OPENFAIL, KVT1_ERR_DL_READFAIL, KVT1_ERR_DL_WRITEFAIL. */
int make_info_file(handle_t_ *handle, int kind);

/* The image name for prefix P (up to and including the "." after the
 * version): P + "001.map" when none exists; with new_image the next
 * number after the greatest existing one (and after avoid's, when avoid
 * is a name of the same prefix, e.g. the image meta.json names);
 * otherwise the newest existing name. */
std::string choose_image_name(const std::string &dir, const std::string &prefix, bool new_image,
                              const std::string &avoid = std::string());

/* Builder results to public result codes. */
int map_builder_result(int builder_result);

/* The version an image's head records (the first 10 bytes of the file it
 * was built from); false when the file is not a ready image. */
bool read_image_version(const std::string &image_path, std::string *version);

/* True when meta's member names an image whose recorded version differs
 * from the first 10 bytes of db_file: the file was installed but its image
 * update never finished (a fault between the install and the saving of
 * meta.json). False when nothing is named, or either version cannot be
 * read (nothing to compare). *named gets the member's text. */
bool image_is_older(const char *db_path, picojson::value *meta, const char *member, const std::string &db_file,
                    std::string *named);

}  // namespace fc_update

#endif
