package com.halvern.kvt1;

import java.util.ArrayList;

/**
 * A list handed out by a list method. {@code handle} is the native list, which stays allocated until the
 * matching free method is called with this object.
 */
public class ListResult {
  public int size;
  public int list_count;
  public int column_count;
  public ArrayList<ListItem> items;
  public long handle;

  public ListResult() {}
}
