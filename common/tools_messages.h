/* BYTE-EXACT TEXTS of the file and memory tools. Log readers match them
 * as they are, spacing included; do not reword or correct them. */
#ifndef KVT1_TOOLS_MESSAGES_H
#define KVT1_TOOLS_MESSAGES_H

#define TOOLS_FN_MALLOC "my_malloc"
#define TOOLS_FN_FREE "my_free"
#define TOOLS_FN_DIR_EXISTS "tools_dir_exists"
#define TOOLS_FN_COPY_FILE "tools_copy_file"

#define TOOLS_MSG_MALLOC "=== MALLOC MEMORY === ... [0x%x] : %s:%d"
#define TOOLS_MSG_FREE "=== FREE MEMORY === ... [0x%x] : %s:%d"
#define TOOLS_MSG_STAT_FAILED "Failed stat api. file=%s,errno=%d,strerror=%s"
#define TOOLS_MSG_NOT_A_DIR "Not a directory. file=%s, stat.st_mode=%llu"
#define TOOLS_MSG_COPY_TRY "Try to copy file. %s => %s"
#define TOOLS_MSG_COPY_SRC_FAILED "Failed to copy file (src=%s).  errno = [%d] , strerror = [%s]"
#define TOOLS_MSG_COPY_DST_FAILED "Failed to copy file (dst=%s).  errno = [%d] , strerror = [%s]"
#define TOOLS_MSG_COPY_STEP_FAILED "Failed to copy file (%s %s => %s).  errno = [%d] , strerror = [%s]"
#define TOOLS_MSG_COPY_DONE "Complete to copy file."

#endif
