// libSnapWriter.so is snapwriter_core linked whole; its only visible names
// are the three exports of snap_writer.h.
