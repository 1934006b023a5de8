/* Byte-exact texts of kvt1dbmng: operators and scripts read them. */
#ifndef KVT1_KVT1DBMNG_MESSAGES_H
#define KVT1_KVT1DBMNG_MESSAGES_H

/* This fills the kUsage array in kvt1dbmng.cpp, where the line count is taken from the array's
   size. A line added here is counted without a further change, as long as a comma separates it
   from the one before. */
#define KD_USAGE_LINES                                                                                    \
  "Usage: kvt1dbmng [path] [command] [option]\n", "       path    ... kvt1.conf file path\n",             \
      "       command ... urldb_update [default | hvdb | usrdb | keyworddb | smalldb] | ipdb_update |\n", \
      "                   urldb_download | urldb_download2 | ipdb_download | ipdb_download2 |\n",         \
      "                   urldb_clear_cachedb [all | <domain_name>] | ipdb_clear_cachedb |\n",            \
      "                   make_usrdb | make_usrcategory |\n",                                             \
      "                   extra_download | keyword_download |\n", "                   del_old_mmap [dry_run]\n"

/* Formats with %d and %s get the result code first and its name second, in the order WriteLog is
   called with them. */
#define KD_LOG_BEGIN "Failed kvt1_dbmng_begin ... %d , %s\n"
/* This one ends without a newline, unlike the texts around it. */
#define KD_LOG_END "Failed kvt1_dbmng_end ... %d , %s"
#define KD_LOG_UPDATE "Failed kvt1_dbmng_update ... %d , %s\n"
#define KD_LOG_CLEAR "Failed kvt1_dbmng_clear_cachedb ... %d , %s\n"
#define KD_LOG_STAT "Failed kvt1_dbmng_stat_cachedb ... %d , %s\n"
#define KD_LOG_DOWNLOAD "Failed kvt1_dbmng_download ... %d , %s\n"
#define KD_LOG_EXTRA "Failed kvt1_dbmng_extra_download ... %d , %s\n"
#define KD_LOG_KEYWORD "Failed kvt1_dbmng_keyword_download ... %d , %s\n"
#define KD_LOG_DEL "Failed kvt1_dbmng_del_old_mmap ... %d , %s\n"
#define KD_LOG_FREE "Failed kvt1_dbmng_free_del_old_mmap ... %d , %s\n"
/* Holds no conversion, and its call passes no arguments after the format. */
#define KD_LOG_NO_OLD "Not exists deleted mmap file\n"
#define KD_LOG_OPEN_USRDB "Failed kvt1_dbmng_open_usrdb ... %d , %s\n"
#define KD_LOG_ADD_USRDB "Failed kvt1_dbmng_add_usrdb ... %d , %s\n"
#define KD_LOG_CLOSE_USRDB "Failed kvt1_dbmng_close_usrdb ... %d , %s\n"
#define KD_LOG_OPEN_USRCAT "Failed kvt1_dbmng_open_usrcategory ... %d , %s\n"
#define KD_LOG_ADD_USRCAT "Failed kvt1_dbmng_add_usrcategory ... %d , %s\n"
#define KD_LOG_CLOSE_USRCAT "Failed kvt1_dbmng_close_usrcategory ... %d , %s\n"
/* Here the number is the input line and the string its first field: a third line starting with FOO
   gives line[3]=FOO. */
#define KD_LOG_FORMAT "Failed invalid format. line[%d]=%s\n"
#define KD_LOG_URL_LENGTH "Failed url length is invalid. line[%d]=%s\n"

/* The KD_OUT texts end without a newline because out() adds it. */
#define KD_OUT_UPDATE "Success DB update ."
#define KD_OUT_CLEAR "Success clear cachedb ."
#define KD_OUT_STAT "Success stat cachedb ."
#define KD_OUT_DL "Success DB download ."
/* run_download also prints this and the next texts with a format that goes on with two dots, so
   the final dot becomes an ellipsis: "Cancel DB download ... " and then the code and its name.
   Dropping the dot would change that form too. */
#define KD_OUT_DL_CANCEL "Cancel DB download ."
/* Shared by the URL, IP, extra and keyword downloads, so a change here shows in all of them. */
#define KD_OUT_DL_NONEED "No need to download db ."
#define KD_OUT_DL_SMALL "Success DB download. Need to update small db ."
#define KD_OUT_DL_SMALLFAIL \
  "Success DB download, but failed to download small db. Also need to update db. Please check trace.log file ."
#define KD_OUT_DL_SMALLFAIL_NONEED "Failed to download small db. No need to update db. Please check trace.log file ."
#define KD_OUT_EXTRA_CANCEL "Cancel DB extra download ."
#define KD_OUT_KEYWORD_CANCEL "Cancel DB keyword download ."
#define KD_OUT_EXTRA "Success DB extra download ."
#define KD_OUT_KEYWORD "Success DB keyword download ."
#define KD_OUT_DRY_RUN "dry-run-mode"
/* Printed last, after the rows and once the list has been freed, so its presence marks a complete
   del_old_mmap run. */
#define KD_OUT_SUCCESS "Success."

/* The KD_ERR formats hold one string each. This one serves urldb_update, ipdb_update, alldb_update
   and stat_cachedb alike. */
#define KD_ERR_UPDATE "Error Failed update DB ... %s\n"
#define KD_ERR_DEL "Error Failed delete old mmap files ... %s\n"
#define KD_ERR_DOWNLOAD "Error Failed download DB ... %s\n"
#define KD_ERR_USRDB "Error Failed make_usrdb DB ... %s\n"
#define KD_ERR_USRCAT "Error Failed make_usrcategory ... %s\n"
#define KD_ERR_UNKNOWN "Error unknown command ... %s\n"
#define KD_ERR_CACHE "Error Failed cachedb operation ... %s\n"
#define KD_ERR_EXTRA "Error Failed extra download DB ... %s\n"
#define KD_ERR_KEYWORD "Error Failed keyword download DB ... %s\n"

#endif
