// The access-check program as the receiving side of a file transfer meets it, for tests: it
// appends its argument vector to the file KW_CHECK_ACCESS_LOG names (each argument on a line of
// its own, then a line "--"), writes KW_CHECK_ACCESS_STDERR to its standard error and exits with
// KW_CHECK_ACCESS_RC (0 when unset), or kills itself with KW_CHECK_ACCESS_SIGNAL when that is set.
// The program's own name is written without its folder: a user-mode emulator that starts 32-bit
// programs hands them the full path in place of the name they were started by.
#include <signal.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    const char* log = getenv("KW_CHECK_ACCESS_LOG");
    const char* text = getenv("KW_CHECK_ACCESS_STDERR");
    const char* signalNumber = getenv("KW_CHECK_ACCESS_SIGNAL");
    const char* rc = getenv("KW_CHECK_ACCESS_RC");
    if (log != NULL) {
        FILE* out = fopen(log, "a");
        if (out != NULL) {
            for (int i = 0; i < argc; ++i) {
                const char* slash = i == 0 ? strrchr(argv[i], '/') : NULL;
                fprintf(out, "%s\n", slash != NULL ? slash + 1 : argv[i]);
            }
            fputs("--\n", out);
            fclose(out);
        }
    }
    if (text != NULL)
        fputs(text, stderr);
    fflush(stderr);
    if (signalNumber != NULL)
        kill(getpid(), atoi(signalNumber));
    return rc != NULL ? atoi(rc) : 0;
}
