/* The access-check program of the suite, as the receiving side of a file transfer runs it:
 *
 *     kw_check_access <user> <path>
 *
 * It takes on the user's identity (groups, group, user) and tells whether that user may write
 * path: a file that exists must be writable, a missing one must be creatable in the deepest
 * folder of path that exists. Exit 0 when the user may write there; otherwise exit 1 with
 * "Cannot impersonate" (the user is unknown or its identity cannot be taken) or "cannot write to"
 * (the identity was taken and the write is not allowed) on standard error. Exit 2 for a wrong
 * call. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int refuse_identity(const char* user, const char* reason)
{
    fprintf(stderr, "kw_check_access: Cannot impersonate user [%s]: %s\n", user, reason);
    return 1;
}

static int refuse_write(const char* user, const char* path, const char* reason)
{
    fprintf(stderr, "kw_check_access: user [%s] cannot write to [%s]: %s\n", user, path, reason);
    return 1;
}

/* Takes on the identity of the user; 0 on success, else errno. A process that already runs as
 * the user keeps its identity. */
static int become(const struct passwd* pw)
{
    if (getuid() == pw->pw_uid && geteuid() == pw->pw_uid)
        return 0;
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        return errno;
    /* Taking the identity must be final: a way back would mean the check ran with other rights. */
    if (setuid(0) == 0 && pw->pw_uid != 0)
        return EPERM;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
        fprintf(stderr, "usage: kw_check_access <user> <path>\n");
        return 2;
    }
    const char* user = argv[1];
    const char* path = argv[2];

    errno = 0;
    const struct passwd* pw = getpwnam(user);
    if (pw == NULL)
        return refuse_identity(user, errno != 0 ? strerror(errno) : "no such user");
    const int failed = become(pw);
    if (failed != 0)
        return refuse_identity(user, strerror(failed));

    struct stat status;
    if (stat(path, &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return refuse_write(user, path, "it is a folder");
        if (access(path, W_OK) != 0)
            return refuse_write(user, path, strerror(errno));
        return 0;
    }
    if (errno != ENOENT)
        return refuse_write(user, path, strerror(errno));

    /* The file would be made, with any missing folders, below the deepest folder that exists. */
    char folder[PATH_MAX];
    if (strlen(path) >= sizeof folder)
        return refuse_write(user, path, strerror(ENAMETOOLONG));
    strcpy(folder, path);
    for (;;) {
        char* slash = strrchr(folder, '/');
        if (slash == NULL) {
            strcpy(folder, ".");
        } else if (slash == folder) {
            folder[1] = '\0';
        } else {
            *slash = '\0';
        }
        if (stat(folder, &status) == 0)
            break;
        if (errno != ENOENT || strcmp(folder, ".") == 0 || strcmp(folder, "/") == 0)
            return refuse_write(user, path, strerror(errno));
    }
    if (!S_ISDIR(status.st_mode))
        return refuse_write(user, path, strerror(ENOTDIR));
    if (access(folder, W_OK | X_OK) != 0)
        return refuse_write(user, path, strerror(errno));
    return 0;
}
