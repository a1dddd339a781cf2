/* The file a run lost between two steps of a replacement.  Where a file
 * cannot be renamed over another (DOS), its new version takes the old one's
 * place in two steps: the old file is removed, then the temp file renamed.
 * A run cut off between them leaves the new content only in the temp
 * file, which the next run's first Add or Patch would make anew. */
#ifndef VORN_RUN_RECOVER_H
#define VORN_RUN_RECOVER_H

/* When the target directory holds the temp file, looks once through the
 * archive's commands, from where the archive stands (the first command) to
 * its end, for an Add or a Patch whose file is missing and whose new
 * content the temp file holds: for an Add its data byte for byte, for a
 * Patch the length its list rebuilds and the CRC it stores.  Such a temp
 * file is renamed to the entry's file and given the entry's time, and a
 * line says so.  The archive is back at the first command afterwards.
 * name is a buffer of PATH_BUFFER_SIZE bytes for the entries' names. */
void recover_temp_file(const char *target_directory, char *name);

#endif
