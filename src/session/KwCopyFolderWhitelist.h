#pragma once
// The copy-folder whitelist: into which folders a peer may write files through the session's file
// transfer. One process-wide store (CKwNetwork::copyFolderWhitelist under CKwNetwork::whitelist_rw)
// holds permanent entries, rebuilt from the instance's registry at most once per 600 seconds, and
// folder sets that the management server pushed, each removed once its expiry has passed. The
// store's operations are the static members of CKwNetwork declared in session/KwNetwork.h; the
// functions here are what the file transfer and the store share.
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "session/kwsClientFolders.h"

class KWPI_Stowhand;

// Sets allowed when the destination folder path lies inside an allowed folder of the entries that
// match the client pair (list, when not null, is used in their place). The destination is
// compared as the folder it names on disk: its trailing '\' and '/' removed, an existing
// destination resolved with realpath, a missing one resolved through its deepest existing
// ancestor with "." and ".." taken as the file system would take them, then ending in one '/'.
// A destination whose place cannot be told (an unreadable ancestor, a link that does not
// resolve) is not allowed. Comparison is byte-wise and case-sensitive over each folder's length.
// Fails (allowed false) when the matching entries cannot be fetched; Win32 87 for a null path.
CJyError ValidateDestinationPath(const char* path, const char* srcClient, const char* dstClient,
                                 std::vector<NNSession::kwsClientFolders>* list, bool& allowed);

// The client's local index-cache folder ("sLOCALINDEXCACHEPATH" of its machine section), or ""
// when the client is null or empty, the value is missing or empty, or the client's
// "bLOCALINDEXCACHEDISABLED" is non-zero.
std::string readLocalCacheFsFromRegistry(KWPI_Stowhand& stowhand, const char* client);

// The items joined for a log line, each followed by ';'; "" for none.
std::string GetConsolidatedVectorStringForLogging(const std::vector<std::string>& items);

// Test-only: the store emptied and both times back to 0, as at load.
void KwCopyFolderWhitelist_ResetForTest();
