package com.halvern.kvt1;

/** Items of a version-3 URL check with age ratings (no native method fills it yet). */
public class CategoryResult3Rev2 {
  public int size;
  public int count;
  public int[] category = new int[Kvt1.MAX_ITEMS];
  public int[] reputation = new int[Kvt1.MAX_ITEMS];
  public int[] level = new int[Kvt1.MAX_ITEMS];
  public int[] flag = new int[Kvt1.MAX_ITEMS];
  public int[] category_secondary = new int[Kvt1.MAX_ITEMS];
  public int[] category_security = new int[Kvt1.MAX_ITEMS];
  public int[] age_rating = new int[Kvt1.MAX_ITEMS];
}
