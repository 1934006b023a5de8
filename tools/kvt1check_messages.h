/* Byte-exact texts of kvt1check: usage, stderr lines, log lines and the
 * output formats that scripts parse. */
#ifndef KVT1_KVT1CHECK_MESSAGES_H
#define KVT1_KVT1CHECK_MESSAGES_H

/* Adjacent literals with no comma between them join into one output line, while each comma starts
   the next string, so the macro can fill the braces of a string array. The line that begins with
   list_with_detail, for example, is built from two literals. A lost comma would merge two lines
   and leave the list one string shorter. */
#define KC_USAGE_LINES                                                                                              \
  "Usage: kvt1check [path] [command]\n", "       path    ... kvt1.conf file path\n",                                \
      "       command ... version | list | list_iab | list_rep | list_age | list_category_group |\n",               \
      "                   list_with_detail | list_iab_with_detail | list_rep_with_detail | list_age_with_detail | " \
      "list_category_group_with_detail |\n",                                                                        \
      "                   list_cat_versionset | list_cat_versionset_without_header | "                              \
      "list_cat_versionset_with_header |\n",                                                                        \
      "                   check_categorize | check_categorize_cascade | check_categorize_longest | "                \
      "check_categorize_simple | check_categorize_domainonly |\n",                                                  \
      "                   check_categorize_hybrid | check_categorize_hybrid_local | check_categorize_hybrid_cloud " \
      "|\n",                                                                                                        \
      "                   check_categorize_hybrid_longest | check_categorize_hybrid_longest_local | "               \
      "check_categorize_hybrid_longest_cloud |\n",                                                                  \
      "                   check3_iab | check3_iab_cascade | check3_iab_longest | check3_iab_simple | "              \
      "check3_iab_domainonly\n"

/* The space before the newline belongs to the text. The matching line of kvt1dbmng has none, so
   the two cannot share one macro. */
#define KC_ERR_UNKNOWN_COMMAND "Error unknown command ... %s \n"
/* From here to KC_ERR_VERSION each format takes exactly one string argument; with printf-style
   formatting, a number in its place is undefined behaviour. */
#define KC_ERR_LIST_CATEGORIES "Error Failed output categories list ... %s\n"
#define KC_ERR_LIST_REPUTATIONS "Error Failed output reputations list ... %s\n"
#define KC_ERR_LIST_IAB "Error Failed output iab categories list ... %s\n"
#define KC_ERR_LIST_AGE "Error Failed output age rating list ... %s\n"
#define KC_ERR_LIST_GROUPS "Error Failed output category group list ... %s\n"
#define KC_ERR_CHECK "Error Failed check URL list ... %s\n"
#define KC_ERR_VERSIONSET "Error Failed get category version set list ... %s\n"
#define KC_ERR_VERSION "Error Failed DB version ... %s\n"

/* The KC_LOG formats take an int first and a string second, so a new one should keep that order to
   fit the same form of call. */
#define KC_LOG_BEGIN "Failed kvt1_check_begin ... %d , %s\n"
/* Unlike its neighbours, this text has no spaces around the comma and no final newline. Aligning
   it with them would change the bytes written. */
#define KC_LOG_END "Failed kvt1_check_end ... %d,%s"
#define KC_LOG_INFO_LIST "Failed kvt1_get_info_list ... %d , %s\n"
#define KC_LOG_INFO_DETAIL "Failed kvt1_get_info_detail ... %d , %s\n"
#define KC_LOG_DBVERSION "Failed kvt1_check_dbversion ... %d , %s\n"
#define KC_LOG_VERSIONSET "Failed kvt1_check_list_cat_versionset ... %d , %s\n"
#define KC_LOG_FREE_VERSIONSET "Failed kvt1_check_free_list_cat_versionset ... %d , %s\n"

#endif
