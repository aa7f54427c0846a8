// Shows what stands of the library, layer by layer: the error model reporting a failed file
// open, the registry store and the focused instance's settings, a module debug log, and the
// recall request encoded as the data-mover service expects it on the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "xdr/xdr_orv.h"
#include "xdrgen/DataMigrator.h"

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

static void ShowErrors()
{
    const char* path = "/nonexistent/kwdemo.properties";
    CJyError err = LoadSettings(path);
    printf("== Error values\nLoading %s\n", path);
    printf("  log text : %s\n", err.AsString().c_str());
    printf("  user text: %s\n", err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE).c_str());
    printf("  errno %d, Win32 %d\n", FXErrorUtil::GetErrNo(err), FXErrorUtil::GetWin32(err));
    try {
        KW_THROW("KwDemo::main", "Base-library failures travel as exceptions.");
    } catch (const KwException& ex) {
        printf("Caught: %s\n", ex.formatError().c_str());
    }
}

static void ShowSettingsAndLog(const std::string& work)
{
    printf("\n== Registry store and instance settings (root %s)\n", getenv("KWREG"));
    KWPI_Focus::setFocus("Instance001");
    KWPlatformInfo info;
    std::string logDir = work + "/log";
    mkdir(logDir.c_str(), 0755);
    info.setString("EventManager", "dEVLOGDIR", logDir.c_str(), 0);
    info.setString("Base", "sHOSTNAME", "demo-host", 0);
    info.setNumber("Session", "nKWDPORT", 8400);
    std::string host;
    unsigned long port = 0;
    info.getString("Base", "sHOSTNAME", &host);
    info.getNumber("Session", "nKWDPORT", &port);
    printf("Instance001 Base/sHOSTNAME = %s, Session/nKWDPORT = %lu\n", host.c_str(), port);
    std::ifstream values(std::string(getenv("KWREG")) + "/Orvanta/Instance001/Base/.properties");
    printf("Orvanta/Instance001/Base/.properties:\n");
    for (std::string line; std::getline(values, line);)
        printf("  %s\n", line.c_str());

    printf("\n== Module debug log\n");
    EvDebugFileInstance instance;
    EvDebug log(&instance);
    if (!log.initialize("recall", 0, false)) {
        printf("Could not open the module log\n");
        return;
    }
    log.Debug("KwDemo::main", "Recall of note %d requested", 4711);
    log.Error("KwDemo::main", "%s", LoadSettings("/nonexistent/kwdemo.properties").AsString().c_str());
    std::ifstream file(logDir + "/recall.log");
    int shown = 0;
    for (std::string line; std::getline(file, line) && shown < 40; ++shown)
        printf("  %s\n", line.c_str());
}

static void Print(const char* line)
{
    printf("  %s\n", line);
}

static void ShowRecallRequest()
{
    printf("\n== Recall request on the wire (XDR)\n");
    char path[] = "/opt/staging/kwlndm_4711";
    DMRGenericRecallReq request;
    request.appType = 90;
    request.dstFileName = path;
    request.metaData = nullptr;
    char buffer[256];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer, sizeof(buffer), XDR_ENCODE);
    if (!xdr_DMRGenericRecallReq(&xdrs, &request)) {
        printf("Encoding failed\n");
        return;
    }
    unsigned length = xdr_getpos(&xdrs);
    printf("%u bytes:", length);
    for (unsigned i = 0; i < length; ++i)
        printf("%s%02X", i % 16 == 0 ? "\n  " : " ", static_cast<unsigned char>(buffer[i]));
    printf("\n");
    dbg_DataMigrator(DMR_GENERIC_RECALL_REQ, reinterpret_cast<const char*>(&request), Print);
}

int main()
{
    const char* work = getenv("KWDEMO_WORK");
    ShowErrors();
    if (work != nullptr && getenv("KWREG") != nullptr)
        ShowSettingsAndLog(work);
    ShowRecallRequest();
    return 0;
}
