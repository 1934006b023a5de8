package com.halvern.kvt1;

/** Items of a categorise call; the first {@code count} entries of each array are valid. */
public class CategorizeResult {
  public int size;
  public int count;
  public int[] type = new int[Kvt1.MAX_ITEMS];
  public int[] category = new int[Kvt1.MAX_ITEMS];
  public int[] category_secondary = new int[Kvt1.MAX_ITEMS];
  public int[] category_security = new int[Kvt1.MAX_ITEMS];
  public int[] reputation = new int[Kvt1.MAX_ITEMS];
  public int[] flag = new int[Kvt1.MAX_ITEMS];
  public int[] age_rating = new int[Kvt1.MAX_ITEMS];
  public int[] country_code_length = new int[Kvt1.MAX_ITEMS];
  public String[] country_code = new String[Kvt1.MAX_ITEMS];
  public int[] location_string_length = new int[Kvt1.MAX_ITEMS];
  public String[] location_string = new String[Kvt1.MAX_ITEMS];
  public int[] category_group_count = new int[Kvt1.MAX_ITEMS];
  public int[][] category_group = new int[Kvt1.MAX_ITEMS][Kvt1.GROUP_ENTRIES];
  public int[] volume_index = new int[Kvt1.MAX_ITEMS];
}
