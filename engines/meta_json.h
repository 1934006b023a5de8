/* meta.json: the database directory's state file, one JSON object whose
 * text members "fcdb", "fcdbsmall", "ipdb" and "scdb" name the current
 * image file of each database. The hosts read it before begin, update,
 * reload and clearing, hand the parsed object to the engines, and save it
 * after start and after an update; the engines only read and change the
 * object.
 *
 * Saving writes a new file beside the old one and renames it into place,
 * so a crash or a full disk leaves the previous file whole. A file that
 * cannot be parsed is an error, never taken for an empty state: saving an
 * empty state over it would forget the images in use. */
#ifndef KVT1_ENGINES_META_JSON_H
#define KVT1_ENGINES_META_JSON_H

#include <string>

#include <picojson.h>

struct handle_t_;

#define META_JSON_FILE_NAME "meta.json"
/* Far above any real state file; a bigger one is not ours. */
#define META_JSON_MAX_SIZE (1024 * 1024)

/* "<db_path>/meta.json". */
std::string meta_json_path(const char *db_path);

/* Reads and parses <db_path>/meta.json into *meta.
 *   0: *meta holds the object; also when the file does not exist yet
 *      (*meta is then an empty object; *missing, when given, is set).
 *   KVT1_ERR_FILEOPENFAIL: the file exists but cannot be read.
 *   KVT1_ERR_DBFILEINVALID: empty, not JSON, larger than META_JSON_MAX_SIZE,
 *      its root is not an object, or a known member is neither null nor a
 *      text.
 * On a failure *meta is left as it was. Never throws. */
int meta_json_read(const char *db_path, picojson::value *meta, bool *missing = nullptr);

/* Writes *meta compactly (no indentation, members in key order) to a new
 * file in db_path, flushes it to disk and renames it onto meta.json.
 * 0, KVT1_ERR_INVALIDPARAMETER (meta is not an object),
 * KVT1_ERR_FILECREATEFAIL (the new file cannot be made or written, or the
 * rename fails; the previous meta.json is untouched, and every image file
 * that *meta names but the file on disk does not is removed, since nothing
 * would ever name it; or the directory cannot be synced after the rename,
 * when meta.json already holds the new text but may not keep it through a
 * crash). Never throws. */
int meta_json_save(const char *db_path, const picojson::value *meta);

/* The image path that a member names: db_path + "/" + the text, or the
 * empty text when the member is absent, null or the empty text (an absent
 * member is added as null). 0, or KVT1_ERR_INVALIDPARAMETER when meta is not an object,
 * the member is neither null nor a text, or the text is not a plain file
 * name (empty is allowed; '/', "." and "..", NUL are not). */
int meta_json_image_path(const char *db_path, picojson::value *meta, const char *member, std::string *path);

/* The member's text when it is present and a text, else the empty text
 * (an absent member is added as null). *present tells a text apart from
 * absent or null. Never throws. */
std::string meta_json_member(picojson::value *meta, const char *member, bool *present);

#endif
