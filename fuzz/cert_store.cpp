// The certificate store on disk and the export file: files that the local service, the
// management server's push and installers write. The input is a small store: a sequence of
// files, each opened by a line "@@ <path>" (the path inside the store, made of letters, digits,
// '_', '-' and '.' components, at most three deep) and holding the bytes up to the next such line;
// bytes before the first one are the export file. The store is read as a process with
// administrator rights reads it, and the export file is imported.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "OwnFolder.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertStore_C.h"

namespace {

bool SafePath(const std::string& path)
{
    if (path.empty() || path.size() > 64)
        return false;
    int depth = 1;
    std::string component;
    for (size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '/';
        if (c == '/') {
            if (component.empty() || component == "." || component == ".." || ++depth > 4)
                return false;
            component.clear();
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
            component += c;
        } else {
            return false;
        }
    }
    return true;
}

void Write(const std::string& path, const std::string& content)
{
    kwtest::MakeFolders(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Lays the input out under store; a header with a path that is not allowed ends the layout.
void LayOut(const std::string& input, const std::string& store)
{
    static const std::string marker = "@@ ";
    size_t at = input.compare(0, marker.size(), marker) == 0 ? 0 : input.find("\n" + marker);
    Write(store + "/export.txt", input.substr(0, at));
    for (int files = 0; at != std::string::npos && files < 16; ++files) {
        const size_t nameStart = at + (input[at] == '\n' ? 1 : 0) + marker.size();
        const size_t nameEnd = input.find('\n', nameStart);
        if (nameEnd == std::string::npos)
            return;
        const std::string name = input.substr(nameStart, nameEnd - nameStart);
        if (!SafePath(name))
            return;
        at = input.find("\n" + marker, nameEnd);
        const size_t contentEnd = at == std::string::npos ? input.size() : at;
        Write(store + "/" + name, input.substr(nameEnd + 1, contentEnd - nameEnd - 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kwfuzz::UseOwnRegistry();
    static const std::string configDir = kwfuzz::OwnFolder() / "cfg";
    const std::string store = configDir + "/certificates";
    // Each input is a store of its own.
    kwtest::RemoveTree(store);
    LayOut(std::string(reinterpret_cast<const char*>(data), size), store);
    ccc_free_certs(ccc_load_certs(configDir.c_str(), 0));
    char error[512];
    ccc_free_certs(ccc_import_certs((store + "/export.txt").c_str(), error, sizeof error));
    return 0;
}
