package com.halvern.kvt1;

/** Name, description and extra information of one id. */
public class CategoryInfo {
  public String name;
  public String description;
  public String extra_info;
}
