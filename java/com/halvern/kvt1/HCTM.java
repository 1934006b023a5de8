package com.halvern.kvt1;

/** A database-management session. {@code handle} is owned by the native library: 0 while no session is open. */
public final class HCTM {
  public long handle;
}
