package com.halvern.kvt1;

/** A check session. {@code handle} is owned by the native library: 0 while no session is open. */
public final class HCTC {
  public long handle;
}
