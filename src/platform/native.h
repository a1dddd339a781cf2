/* The host backends' own procedures behind platform.h (Linux's, and the
 * Windows one's for vorn.exe), named here so that the toolkit and the
 * tests can reach them directly. */
#ifndef VORN_PLATFORM_NATIVE_H
#define VORN_PLATFORM_NATIVE_H

/* Maps a DOS path onto the host file system into host, a buffer of
 * PATH_BUFFER_SIZE bytes: `\` and `/` both become `/`, and a component that
 * does not exist with its spelling takes that of the directory entry equal
 * to it but for ASCII case (of several, the smallest in byte order).  A
 * component that matches nothing keeps its spelling, so a new file is
 * created as it was named.  0, or -1 when the result does not fit. */
int resolve_host_path(const char *dos_path, char *host);

#endif
