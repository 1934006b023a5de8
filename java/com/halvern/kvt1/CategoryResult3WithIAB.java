package com.halvern.kvt1;

/** Items of a version-3 URL check with IAB categories (its check answers KVT1_ERR_NOTIMPL). */
public class CategoryResult3WithIAB {
  public int size;
  public int count;
  public int[] category = new int[Kvt1.MAX_ITEMS];
  public int[] iab_t1_category = new int[Kvt1.MAX_ITEMS];
  public int[] iab_t2_category = new int[Kvt1.MAX_ITEMS];
  public int[] reputation = new int[Kvt1.MAX_ITEMS];
  public int[] level = new int[Kvt1.MAX_ITEMS];
  public int[] flag = new int[Kvt1.MAX_ITEMS];
  public int[] category_secondary = new int[Kvt1.MAX_ITEMS];
  public int[] category_security = new int[Kvt1.MAX_ITEMS];
  public int[] iab_t3_category = new int[Kvt1.MAX_ITEMS];
  public int[] iab_t4_category = new int[Kvt1.MAX_ITEMS];
  public int[] zol_content_rating = new int[Kvt1.MAX_ITEMS];
  public int[] zol_non_standard = new int[Kvt1.MAX_ITEMS];
  public int[] zol_illegal_content = new int[Kvt1.MAX_ITEMS];
  public int[] zol_brand_safe = new int[Kvt1.MAX_ITEMS];
}
