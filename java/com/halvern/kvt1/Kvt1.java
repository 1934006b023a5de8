package com.halvern.kvt1;

/**
 * The public calls of the categorisation client, over libkvt1_daemon_client_java. Each method answers the
 * result code of the C call of the same name (0 on success). Misuse throws: a null handle, result object or
 * required array gives IllegalArgumentException, as does a result array too short for the answer; a handle
 * whose session has ended (or never began) gives IllegalStateException.
 */
public final class Kvt1 {
  /** Items a check or categorise call writes at most. */
  public static final int MAX_ITEMS = 10;
  /** Entries of each row of {@link CategorizeResult#category_group}. */
  public static final int GROUP_ENTRIES = 16;

  public static final int KVT1_ERR_END = 0x0;
  public static final int KVT1_RET_CATEGORYNOTFOUND = 0x1;
  public static final int KVT1_ERR_BADHANDLE = 0x10006;
  public static final int KVT1_ERR_INTERNAL = 0x10007;
  public static final int KVT1_ERR_INVALIDURL = 0x10012;
  public static final int KVT1_ERR_INVALIDPARAMETER = 0x10033;
  public static final int KVT1_ERR_CONNECTFAIL = 0x20002;
  public static final int KVT1_ERR_NOTIMPL = 0x30001;

  public static final int KVT1_OPT_MULTI_CATEGORY = 0x01000000;
  public static final int KVT1_OPT_IAB = 0x10000000;
  public static final int KVT1_OPT_EXTRA_DATA = 0x40000000;
  public static final int KVT1_OPT_CATEGORIZE_URLDB = 0x10000;
  public static final int KVT1_OPT_CATEGORIZE_IPDB = 0x20000;

  static {
    System.loadLibrary("kvt1_daemon_client_java");
  }

  private Kvt1() {}

  public static native int kvt1_check_begin(String path, int flags, HCTC handle);

  public static native int kvt1_check_end(HCTC handle, int flags);

  public static native int kvt1_check_reload(HCTC handle, int flags);

  public static native int kvt1_check_url2(HCTC handle, String url, int option, CategoryResult2 result);

  public static native int kvt1_check_iab3(HCTC handle, String url, int option, IABCategoryResult3 result);

  public static native int kvt1_check_url3_with_iab(HCTC handle, String url, int option,
      CategoryResult3WithIAB result);

  /** With {@code version} null only {@code size[0]} is set (text length + 1). */
  public static native int kvt1_check_dbversion(HCTC handle, String[] version, int[] size);

  public static native int kvt1_categorize(HCTC handle, String url, int option1, int option2,
      CategorizeResult result);

  public static native int kvt1_categorize_clear_cachedb(HCTC handle, int option, String domain);

  /** With {@code ids} null only {@code count[0]} is set. */
  public static native int kvt1_get_info_list(HCTC handle, int kind, int[] ids, int[] count);

  public static native int kvt1_get_info_detail(HCTC handle, int kind, int id, CategoryInfo info);

  public static native int kvt1_check_list_cat_versionset(HCTC handle, int flags, ListResult list);

  public static native int kvt1_check_free_list_cat_versionset(HCTC handle, ListResult list);

  public static native int kvt1_dbmng_begin(String path, int flags, HCTM handle);

  public static native int kvt1_dbmng_end(HCTM handle, int flags);

  public static native int kvt1_dbmng_download(HCTM handle, int option);

  public static native int kvt1_dbmng_update(HCTM handle, int option);

  public static native int kvt1_dbmng_clear_cachedb(HCTM handle, int option, String domain);

  public static native int kvt1_dbmng_open_usrdb(HCTM handle, int flags);

  public static native int kvt1_dbmng_close_usrdb(HCTM handle, int flags);

  public static native int kvt1_dbmng_add_usrdb(HCTM handle, int categoryId, int groupId, String url, int kind);

  public static native int kvt1_dbmng_extra_download(HCTM handle, int flags);

  public static native int kvt1_dbmng_keyword_download(HCTM handle, int flags);

  public static native int kvt1_dbmng_open_usrcategory(HCTM handle, int flags);

  public static native int kvt1_dbmng_close_usrcategory(HCTM handle, int flags);

  public static native int kvt1_dbmng_add_usrcategory(HCTM handle, int flags, String fileType, String categoryId,
      String categoryName, String description, String extraInfo);

  public static native int kvt1_dbmng_del_old_mmap(HCTM handle, int flags, ListResult list);

  public static native int kvt1_dbmng_free_del_old_mmap(HCTM handle, ListResult list);

  public static native String kvt1_error_string(int code);

  public static native int kvt1_init(String arg1, String arg2);

  public static native int kvt1_fini();

  public static native int kvt1_trace_log_rotate();

  public static native int kvt1_trace_log_set_level(int level);

  public static native int kvt1_reserve_cat_versionset(String versionset);
}
