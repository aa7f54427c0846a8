// Shows what stands of the library: the error model reporting a failed file open the way every
// layer of the library reports failures, and the exception type of the base library.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/CJyError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"

static CJyError OpenFile(const char* path, int& fd)
{
    fd = open(path, O_RDONLY);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Open failed, File=%s", path);
    return CJyError::Success();
}

static CJyError LoadSettings(const char* path)
{
    int fd = -1;
    CJyError err = OpenFile(path, fd);
    if (err.IsError())
        return err.Push(FXLOC);
    close(fd);
    return CJyError::Success();
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "/nonexistent/kwdemo.properties";
    CJyError err = LoadSettings(path);
    printf("Loading %s\n", path);
    printf("  log text : %s\n", err.AsString().c_str());
    printf("  user text: %s\n", err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE).c_str());
    printf("  errno %d, Win32 %d\n", FXErrorUtil::GetErrNo(err), FXErrorUtil::GetWin32(err));

    try {
        KW_THROW("KwDemo::main", "Base-library failures travel as exceptions.");
    } catch (const KwException& ex) {
        printf("Caught: %s\n", ex.formatError().c_str());
    }
    return 0;
}
