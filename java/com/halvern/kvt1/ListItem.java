package com.halvern.kvt1;

import java.util.ArrayList;

/** One row of a list: its column texts. */
public class ListItem {
  public ArrayList<String> columns;

  public ListItem() {}
}
