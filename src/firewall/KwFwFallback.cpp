// Fallback entries of the instance's firewall file: written into a new configuration so that the
// way to the management server survives a configuration that turns out not to work, and removed
// again once a connection under the new configuration has succeeded.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwFilesLock.h"
#include "firewall/KwFwUtils.h"
#include "foundation/FXFile.h"
#include "foundation/KwException.h"

namespace {

// Lines are read in pieces of at most this many bytes less one; each piece is handled as a line.
const int kLineBuffer = 64 * 1024;

struct ConfigFree {
    void operator()(kwfw_config* config) const { kwfw_free_config(config); }
};
typedef std::unique_ptr<kwfw_config, ConfigFree> ConfigPtr;

struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};
typedef std::unique_ptr<FILE, FileClose> FilePtr;

// Opens path, or throws "Couldn't open <path> for reading|writing".
FilePtr Open(const std::string& path, const char* mode)
{
    FILE* file = fopen(path.c_str(), mode);
    if (file == nullptr)
        throw KwFwError(-1, "Couldn't open " + path + (mode[0] == 'r' ? " for reading" : " for writing"));
    return FilePtr(file);
}

void Write(FILE* file, const std::string& text, const std::string& path)
{
    if (fputs(text.c_str(), file) == EOF)
        throw KwFwError(-1, "Couldn't write to " + path);
}

// Closes an output file; a failure to write out what was buffered is a write failure.
void CloseWritten(FilePtr& file, const std::string& path)
{
    const int rc = fclose(file.release());
    if (rc != 0)
        throw KwFwError(-1, "Couldn't write to " + path);
}

ConfigPtr Parse(const std::string& path)
{
    ConfigPtr config(kwfw_read_config_file(path.c_str()));
    if (!config)
        throw KwFwError(-1, "Couldn't parse " + path);
    return config;
}

std::vector<kwfw_route*> Routes(kwfw_config* config)
{
    std::vector<kwfw_route*> routes;
    for (kwlist_head* link = config->routes.next; link != &config->routes; link = link->next)
        routes.push_back(kwlist_entry(link, kwfw_route, link));
    return routes;
}

// Caseless equality where an absent value equals only an absent value.
bool SameName(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcasecmp(a, b) == 0;
}

bool SameRoute(const kwfw_route* a, const kwfw_route* b)
{
    return SameName(a->local_client, b->local_client) && SameName(a->remote_client, b->remote_client) &&
           SameName(a->proxy, b->proxy) && SameName(a->remote_host, b->remote_host) &&
           a->kwfwd_port == b->kwfwd_port && a->kwd_port == b->kwd_port && a->type == b->type &&
           a->proto == b->proto;
}

// What a line says once its comment and surrounding white space are gone.
std::string Meaning(const char* line)
{
    std::string text(line);
    const std::string::size_type hash = text.find('#');
    if (hash != std::string::npos)
        text.erase(hash);
    const std::string::size_type last = text.find_last_not_of(" \t\r\n\f\v");
    if (last == std::string::npos)
        return std::string();
    const std::string::size_type first = text.find_first_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Every port of every range of list into ports.
void AddPorts(const kwlist_head* list, std::set<int32_t>& ports)
{
    for (const kwlist_head* link = list->next; link != list; link = link->next) {
        const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_port_range, link);
        for (int32_t port = range->lo; port <= range->hi; ++port)
            ports.insert(port);
    }
}

// The old route's line as a fallback route. The flag goes before a trailing comment, where the
// reader still sees it.
std::string FallbackLine(const std::string& line, bool alreadyFallback)
{
    if (alreadyFallback)
        return line + "\n";
    const std::string::size_type hash = line.find('#');
    if (hash == std::string::npos)
        return line + " fallback=1\n";
    std::string text = line.substr(0, hash);
    const std::string::size_type last = text.find_last_not_of(" \t");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text + " fallback=1 " + line.substr(hash) + "\n";
}

// Appends the section headers newPath lacks, so that the fallback entries have a place. A last
// line without line end is closed first, so that no header joins it.
void AddMissingHeaders(const std::string& newPath)
{
    bool incoming = false;
    bool outgoing = false;
    bool endsWithNewline = true;
    {
        FilePtr in = Open(newPath, "r");
        std::vector<char> line(kLineBuffer);
        bool atLineStart = true;
        while (fgets(line.data(), kLineBuffer, in.get()) != nullptr) {
            if (atLineStart && strncmp(line.data(), "[incoming]", 10) == 0)
                incoming = true;
            if (atLineStart && strncmp(line.data(), "[outgoing]", 10) == 0)
                outgoing = true;
            const size_t length = strlen(line.data());
            atLineStart = length > 0 && line[length - 1] == '\n';
            endsWithNewline = atLineStart;
        }
    }
    if (incoming && outgoing)
        return;
    FilePtr out = Open(newPath, "a");
    std::string headers = endsWithNewline ? "" : "\n";
    if (!incoming)
        headers += "[incoming]\n";
    if (!outgoing)
        headers += "[outgoing]\n";
    Write(out.get(), headers, newPath);
    CloseWritten(out, newPath);
}

void EmitFallbackPorts(FILE* out, const std::string& outPath, kwfw_config* older, kwfw_config* newer)
{
    std::set<int32_t> oldPorts;
    AddPorts(&older->tunnel_ports, oldPorts);
    AddPorts(&older->fallback_tunnel_ports, oldPorts);
    std::set<int32_t> newPorts;
    AddPorts(&newer->tunnel_ports, newPorts);
    for (int32_t port : oldPorts) {
        if (newPorts.count(port) != 0)
            continue;
        kwfw_log_msg(0, 0, 0, "", "%s(): Emitting fallback tunnel port %d", "KwFwClient::generateFallBackInfo", port);
        Write(out, "fallback_tunnel_ports=" + std::to_string(port) + "\n", outPath);
    }
}

void EmitFallbackRoutes(FILE* out, const std::string& outPath, FILE* oldFile, const std::string& oldPath,
                        kwfw_config* older, kwfw_config* newer, const std::set<std::string>& names)
{
    const std::vector<kwfw_route*> newRoutes = Routes(newer);
    std::vector<char> line(kLineBuffer);
    for (kwfw_route* route : Routes(older)) {
        if (route->remote_client == nullptr || names.count(tolower(route->remote_client)) == 0 ||
            route->type == KWFW_ROUTE_DIP)
            continue;
        bool kept = false;
        for (const kwfw_route* candidate : newRoutes)
            kept = kept || (SameName(candidate->remote_client, route->remote_client) && SameRoute(route, candidate));
        if (kept)
            continue;
        if (fseek(oldFile, route->line_offset, SEEK_SET) != 0 || fgets(line.data(), kLineBuffer, oldFile) == nullptr)
            throw KwFwError(-1, "Couldn't seek " + oldPath);
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        kwfw_log_msg(0, 0, 0, "", "%s(): Emitting fallback route: %s", "KwFwClient::generateFallBackInfo",
                     text.c_str());
        Write(out, FallbackLine(text, route->fallback != 0), outPath);
    }
}

// The management server's client name kept with the configuration in force.
std::string ManagementServer()
{
    KwSafeFlags& uses = kwfw_cfg_use_cnt();
    uses.enter();
    const std::string name = ns_cname();
    uses.leave();
    return name;
}

void GenerateFallBackInfo(const std::string& oldPath, const std::string& newPath, const std::string& outPath)
{
    ConfigPtr older = Parse(oldPath);
    ConfigPtr newer = Parse(newPath);

    std::set<std::string> names;
    const std::string server = ManagementServer();
    names.insert(tolower(server.c_str()));
    names.insert("*");
    for (kwfw_route* route : Routes(older.get())) {
        if (route->proxy == nullptr || route->remote_client == nullptr)
            continue;
        if (strcasecmp(route->remote_client, server.c_str()) == 0 || strcmp(route->remote_client, "*") == 0)
            names.insert(tolower(route->proxy));
    }

    AddMissingHeaders(newPath);

    FilePtr oldFile = Open(oldPath, "r");
    FilePtr newFile = Open(newPath, "r");
    FilePtr out = Open(outPath, "w");
    std::vector<char> line(kLineBuffer);
    while (fgets(line.data(), kLineBuffer, newFile.get()) != nullptr) {
        Write(out.get(), line.data(), outPath);
        const std::string meaning = Meaning(line.data());
        if (meaning == "[incoming]")
            EmitFallbackPorts(out.get(), outPath, older.get(), newer.get());
        else if (meaning == "[outgoing]")
            EmitFallbackRoutes(out.get(), outPath, oldFile.get(), oldPath, older.get(), newer.get(), names);
    }
    if (ferror(newFile.get()))
        throw KwFwError(-1, "Couldn't open " + newPath + " for reading");
    CloseWritten(out, outPath);
}

// Whether the text left once the fallback lines are gone still sets anything: a line that is
// neither blank, a comment nor a section header.
bool KeepsSettings(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        const std::string meaning = Meaning(line.c_str());
        if (!meaning.empty() && meaning[0] != '[')
            return true;
    }
    return false;
}

void RemoveFallBackInfo(int64_t cfgTime)
{
    static const char kFunction[] = "KwFwClient::removeFallBackInfo";
    const std::string dir = KwFwClient::getConfigDir();
    if (dir.empty())
        throw KwFwError(-1, "Failed to retrieve Orvanta Config directory.");
    const std::string path = dir + "/" + "FwConfig.txt";
    const std::string workPath = path + ".rfb.txt";
    std::vector<char> line(kLineBuffer);
    KwFwFilesLock lock;

    struct WorkFileRemover {
        const std::string& path;
        ~WorkFileRemover() { unlink(path.c_str()); }
    } removeWorkFile{workPath};

    kwfw_log_msg(0, 0, 0, "", "%s(): New FW config has been confirmed.", kFunction);
    kwfw_log_msg(0, 0, 0, "", "%s(): Removing all fallback routes.", kFunction);

    struct stat info;
    const int64_t modified = stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : 0;
    if (modified != cfgTime)
        throw KwFwError(-1, "Can't remove fallback info: " + path + " got changed");

    ConfigPtr config = Parse(path);
    bool ownRoute = false;
    for (const kwfw_route* route : Routes(config.get()))
        ownRoute = ownRoute || route->fallback == 0;

    // The lines that stay, read first so that the decision below can look at them.
    std::vector<std::string> kept;
    {
        FilePtr in = Open(path, "r");
        while (fgets(line.data(), kLineBuffer, in.get()) != nullptr) {
            if (strstr(line.data(), "fallback_tunnel_ports=") != nullptr || strstr(line.data(), "fallback=") != nullptr) {
                std::string shown(line.data());
                while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
                    shown.pop_back();
                kwfw_log_msg(0, 0, 0, "", "%s(): Removing line: %s", kFunction, shown.c_str());
                continue;
            }
            kept.push_back(line.data());
        }
        if (ferror(in.get()))
            throw KwFwError(-1, "Couldn't open " + path + " for reading");
    }

    // A file that holds nothing but fallback routes goes; one that still sets something of its
    // own (tunnel ports, access lists ...) is only stripped, so that none of that is lost.
    if (!ownRoute && !KeepsSettings(kept)) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Only fallback routes remaining. Removing FwConfig.txt", kFunction);
        if (unlink(path.c_str()) != 0)
            throw KwFwError(-1, "Couldn't remove " + path);
        return;
    }
    FilePtr out = Open(workPath, "w");
    for (const std::string& text : kept)
        Write(out.get(), text, workPath);
    CloseWritten(out, workPath);
    CJyError moved = FXFile::KWMoveFileEx(workPath, path, 1);
    if (moved.IsError())
        throw KwFwError(-1, "Couldn't rename " + workPath + " to " + path);
}

} // namespace

KwFwError KwFwClient::generateFallBackInfo(const std::string& oldPath, const std::string& newPath,
                                           const std::string& outPath)
{
    try {
        GenerateFallBackInfo(oldPath, newPath, outPath);
        return KwFwError();
    } catch (const KwFwError& error) {
        unlink(outPath.c_str());
        return error;
    } catch (const KwException& exception) {
        unlink(outPath.c_str());
        return KwFwError(exception);
    }
}

KwFwError KwFwClient::removeFallBackInfo(int64_t cfgTime)
{
    try {
        RemoveFallBackInfo(cfgTime);
        return KwFwError();
    } catch (const KwFwError& error) {
        return error;
    } catch (const KwException& exception) {
        return KwFwError(exception);
    }
}
