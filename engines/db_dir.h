/* The database directory as the daemon and any number of processes of the
 * embedded library share it: durable renames, work under way, and the
 * clean-up of what dead or failed work left behind.
 *
 * Work that leaves files in the directory for a while (a download, an image
 * update up to the saving of the meta.json that names its images, a
 * meta.json save) holds a db_dir_work_t_: a shared flock on the directory.
 * The clean-up takes that lock exclusively and never waits for it, so it
 * runs only while no process (this one included) has work under way there;
 * every temporary it then finds belongs to work that has ended.
 *
 * Images are judged one by one. Every process that maps an image holds a
 * shared flock on it for as long as the mapping lasts (image_map); the
 * clean-up removes an image only while it can lock it exclusively. It
 * removes the images of the engines' own naming that sort after the newest
 * image meta.json names for their kind (or all of a kind that meta.json
 * names none of): those an update built but never got named, e.g. after a
 * kill between the image's rename and meta.json's. Older unnamed images
 * are earlier generations, which the deletion of old images keeps or
 * removes as its settings say, and which a process that has read an older
 * meta.json may be about to map.
 *
 * Nobody waits for the directory lock but work that finds a clean-up
 * running, and then for a short bounded time: a process that merely holds
 * the lock can delay work, never stop it. */
#ifndef KVT1_ENGINES_DB_DIR_H
#define KVT1_ENGINES_DB_DIR_H

#include <sys/types.h>

namespace picojson {
class value;
}

/* fsync of the directory itself, so that the renames done in it are on
 * the disk. False, with a line at log_level under fn, when the directory
 * cannot be opened or its fsync fails. */
bool db_dir_sync(const char *dir, const char *fn, int log_level);

/* Removes what ended work left in dir, when no work is under way there:
 * temporaries of image builds, of inflates whose process is gone and of
 * meta.json saves, the download leftovers <stem>.new.gz, .delta.gz,
 * .delta, .tmp and .patched of fcdb, fcdbsmall and ipdb, and the images
 * no meta.json names and no process maps (above). meta, when given, names
 * images too (those the caller's update has just built). Downloaded
 * <stem>.new files wait for their installation and stay. -1 when it did
 * not run (other work under way, or dir cannot be opened), else the number
 * of files removed. */
int db_dir_remove_leftovers(const char *dir, const picojson::value *meta);

/* Work under way in the database directory, for the life of the object.
 * The outermost one of a thread first runs the clean-up when it can
 * (clean), with meta as above; nested ones (the same thread, the same
 * directory) only take part in it. */
class db_dir_work_t_ {
 public:
  explicit db_dir_work_t_(const char *dir, const picojson::value *meta = nullptr, bool clean = true);
  ~db_dir_work_t_();
  db_dir_work_t_(const db_dir_work_t_ &) = delete;
  db_dir_work_t_ &operator=(const db_dir_work_t_ &) = delete;

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

#endif
