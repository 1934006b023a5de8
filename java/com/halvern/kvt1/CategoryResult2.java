package com.halvern.kvt1;

/** Items of a version-2 URL check; the first {@code count} entries of each array are valid. */
public class CategoryResult2 {
  public int count;
  public int[] category = new int[Kvt1.MAX_ITEMS];
  public int[] category_secondary = new int[Kvt1.MAX_ITEMS];
  public int[] category_security = new int[Kvt1.MAX_ITEMS];
  public int[] flag = new int[Kvt1.MAX_ITEMS];
  public int[] matched_index = new int[Kvt1.MAX_ITEMS];
  public int[] matched_length = new int[Kvt1.MAX_ITEMS];
  public String[] matched_url = new String[Kvt1.MAX_ITEMS];
}
