/* Preloaded into a program under test (LD_PRELOAD) to make rename() fail the way a failing disk
 * would, so that rollback paths can be exercised with real processes.
 *   VEK_FAULT_RENAME_TO          renames onto this path fail with EIO
 *   VEK_FAULT_RENAME_ALLOW_FROM  ...except those from this path */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to) {
    typedef int (*rename_fn)(const char*, const char*);
    static rename_fn real = NULL;
    if (real == NULL) real = (rename_fn)dlsym(RTLD_NEXT, "rename");
    const char* fail_to = getenv("VEK_FAULT_RENAME_TO");
    if (fail_to != NULL && strcmp(to, fail_to) == 0) {
        const char* allow_from = getenv("VEK_FAULT_RENAME_ALLOW_FROM");
        if (allow_from == NULL || strcmp(from, allow_from) != 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(from, to);
}
