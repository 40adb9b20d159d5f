/* Every public header compiles as C; the records keep their layouts in C too. */
#include <stddef.h>
#include <stdio.h>

#include "tovanta/codes.h"
#include "tovanta/options.h"
#include "tovanta/net.h"
#include "tovanta/queue.h"
#include "tovanta/rtp.h"
#include "tovanta/rtsp.h"
#include "tovanta/session.h"
#include "tovanta/tovanta.h"
#include "tovanta/trace.h"

/* Checked while compiling, so a changed size or a moved flag stops the build before any test runs. */
_Static_assert(sizeof(MEDIA_DESC_T) == 808, "MEDIA_DESC_T");
_Static_assert(sizeof(SS_BUF_T) == 52, "SS_BUF_T");
_Static_assert(offsetof(PUSH_SESSION_T, pushThreadFlag) == 0, "flag first");

/* Each check returns its own exit code, which tells the failed step. Stopping a session that was
   never started must succeed, and a null handle gives different codes in set-callback and release. */
int main(void) {
    TOVANTA_HANDLE h = Tovanta_Create();
    if (h == NULL) return 1;
    if (Tovanta_SetEventCallback(NULL, NULL, 0, NULL) != TOVANTA_ERR_HANDLE) return 2;
    if (Tovanta_StopStream(h) != TOVANTA_OK) return 3;
    if (Tovanta_Release(h) != TOVANTA_OK) return 4;
    if (Tovanta_Release(NULL) != TOVANTA_ERR_INVALID) return 5;
    if (Tovanta_StrError(TOVANTA_ERR_HANDLE)[0] == '\0') return 6;
    puts("C API ok");
    return 0;
}
