#ifndef ZANTOPERFEVENT_SERVICE_DISPLAY_NAME_H
#define ZANTOPERFEVENT_SERVICE_DISPLAY_NAME_H

/* The localized display name of a service. */

#include <zantoperfevent/export.h>

ZPE_BEGIN_C_DECLS

/* Writes the text a user should see for the service `szService` in the language
 * `szLanguage` to `szDisplayName`, a buffer of `cbDisplayName` bytes.
 *
 * - "pkgctl-<package>": the key "displayname_<language>" (the language cut to 19
 *   characters), else "displayname", of "/var/packages/<package>/INFO"; else the package
 *   name. A package name that is empty, ".", ".." or holds a '/' opens no file.
 * - any other service: its configured display name, a reference "section:key" (split at
 *   the first colon) into the texts of "/usr/zanto/zantoman/webman/texts/<language>";
 *   else `szService` itself. A language code that is empty, ".", ".." or holds a '/'
 *   opens no texts.
 *
 * The text is cut to cbDisplayName - 1 bytes, always NUL-terminated, and the rest of the
 * buffer is zero-filled. Returns 1 when a text was written. Returns -1, writing nothing and
 * logging "String <name> should not be NULL." or "Size cbDisplayName should be positive.",
 * when szService, szDisplayName or szLanguage is null or cbDisplayName is not positive.
 * Returns -1 too, with the buffer untouched and the line "exported_call:<line>
 * ZANTOPerfEventGetServiceDisplayName stopped by an exception: <reason>", when the
 * localized texts cannot be parsed (no exception leaves the call). Keeps no pointer: the
 * caller owns the four arguments.
 *
 * Threads: may be called from any thread at once; it keeps no state between calls and reads
 * the files afresh each time. */
ZPE_EXPORT int ZANTOPerfEventGetServiceDisplayName(const char* szService, char* szDisplayName,
                                                   int cbDisplayName, const char* szLanguage);

ZPE_END_C_DECLS

#endif /* ZANTOPERFEVENT_SERVICE_DISPLAY_NAME_H */
