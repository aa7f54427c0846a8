#pragma once
// Copies a list of local files to one destination machine over a session of its own: the whole
// list is announced in one typed message, the receiver consents, then the files go one after the
// other through the file-transfer negotiation. One caller at a time; every call is synchronous.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "log/EvDebug.h"
#include "xdrgen/KwSession.h"

class CKwNetwork;

// One file to copy.
struct KWS_FILE_COPY_INFO {
    // The local directory of the file, NUL-terminated UTF-8; the file is localPath/cFileName.
    char localPath[1024];
    // Seconds for this file's transfer; 0 means 300.
    int32_t timeOut;
    // The request record sent for the file: cFileName, destDir, eFileType, eWriteAction and the
    // rest as the caller wants them.
    kwsFilexferRequest request;
};

// Optional fields of the announcement; each is sent only when not empty.
struct KwCopyFileArgs {
    std::string userName;
    std::string password;
    std::string encKey;
};

class KwCopyFile {
public:
    // Unattached, with a session of its own.
    KwCopyFile();
    // Disconnects a connected session (120 seconds, its error ignored) and deletes it.
    ~KwCopyFile();
    KwCopyFile(const KwCopyFile&) = delete;
    KwCopyFile& operator=(const KwCopyFile&) = delete;

    // The session exists and is connected.
    bool IsConnectionGood();
    // Attaches to the port carried in the mangled host name, presenting clientName, in
    // pre-install mode when asked. On success host is remembered as the destination. A host
    // that cannot be split gives its error; a failed attach gives its error with "Failed to
    // connect to remote machine (<host>)".
    CJyError GetConnection(const char* host, const char* clientName, bool preInstall);
    // Announces files (in list order) in kwsCopyFiles with the destination's client name, libKey,
    // modKey and the non-empty strings of args, waits for kwsCopyFilesResp and, when the
    // receiver consents, copies each file with its own time-out, calling callback (when given)
    // with each finished file's name. compress sets the session's compression switch. Win32 774
    // for a null args ("Invalid arguments passed") or without a connection, both before anything
    // is sent. A failed announcement, answer or file disconnects the session and returns the
    // error with the connection's text; files already copied stay. A refusal (bResp 0) copies
    // nothing, leaves the session attached and returns Win32 774 "Receiver indicated a failure".
    CJyError CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                       std::string libKey, std::string modKey, KwCopyFileArgs* args);
    // The same without the optional fields.
    CJyError CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                       std::string libKey, std::string modKey);
    // The same with encKey as the only optional field.
    CJyError CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                       std::string libKey, std::string modKey, std::string encKey);
    // CopyFiles of a list holding a copy of info, without callback or keys.
    CJyError CopySingleFile(KWS_FILE_COPY_INFO& info, bool compress);
    // Orderly close of the session (300 seconds); Win32 774 "There is no connection to
    // disconnect" when it is not connected.
    CJyError Disconnect();
    // Disconnect, for a caller that gives up on a transfer.
    CJyError AbortTransfer();

    // Seconds of every session call but the transfers and the destructor's disconnect.
    static constexpr int kSessionTimeout = 300;
    // Seconds of a file's transfer whose entry says 0.
    static constexpr int kDefaultFileTimeout = 300;
    // Seconds of the destructor's disconnect.
    static constexpr int kCloseTimeout = 120;

private:
    // Disconnects after a failure; a failed disconnect is only logged.
    void DropConnection(const char* function);

    CKwNetwork* m_session;
    std::string m_destinationHost;
    EvDebug m_debug;
};
