// Renaming clients and tunnel daemon hosts in the [outgoing] routes of the instance's firewall
// files, and the check of a candidate configuration's tunnel ports against the other instances of
// the machine.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwFilesLock.h"
#include "firewall/KwFwUtils.h"
#include "foundation/FXFile.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"

namespace {

const char kChangeClient[] = "KwFwClient::changeClientNameInFiles";
const char kChangeHost[] = "KwFwClient::changeHostNameInFiles";
const char kCheckConflicts[] = "KwFwClient::checkTunnelPortConflicts";

// The longest line of the file format, its line end included.
const size_t kLineMax = 64 * 1024 - 1;

// The tunnel port the management server's daemon always listens on.
const int kManagementServerTunnelPort = 8403;

bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// One line of a firewall file as read: its bytes (NUL bytes included) and whether it is longer
// than the format allows, in which case only a piece of it is in text.
struct LinePiece {
    std::string text;
    bool endsLine = true;
};

// Reads the next piece of at most kLineMax bytes, up to and including a line end. False at the end
// of the file or on a read error (ferror tells them apart).
bool ReadPiece(FILE* in, LinePiece& piece)
{
    piece.text.clear();
    int c = EOF;
    while (piece.text.size() < kLineMax && (c = getc(in)) != EOF) {
        piece.text.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    if (piece.text.empty())
        return false;
    piece.endsLine = true;
    if (piece.text.back() != '\n' && piece.text.size() == kLineMax) {
        // A full buffer without line end: the line goes on unless the file ends here.
        c = getc(in);
        if (c != EOF) {
            ungetc(c, in);
            piece.endsLine = false;
        }
    }
    return true;
}

void TrimRight(std::string& text)
{
    size_t end = text.size();
    while (end > 0 && IsSpace(text[end - 1]))
        --end;
    text.erase(end);
}

// The next token of line from pos on (white space skipped first); pos moves past it. Empty at
// the end of the line.
std::string GetToken(const std::string& line, size_t& pos)
{
    while (pos < line.size() && IsSpace(line[pos]))
        ++pos;
    const size_t start = pos;
    while (pos < line.size() && !IsSpace(line[pos]))
        ++pos;
    return line.substr(start, pos - start);
}

bool SameName(const std::string& a, const char* b)
{
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Rewrites one line of the [outgoing] section (the header included); true when it counts as a
// route line.
typedef std::function<bool(std::string& line)> RouteEditor;

// Writes the whole of text: 0, or the system's reason.
int WriteAll(FILE* out, const std::string& text)
{
    if (text.empty() || fwrite(text.data(), 1, text.size(), out) == text.size())
        return 0;
    return errno != 0 ? errno : EIO;
}

// Rewrites one firewall file through its temporary file and moves the result into place. Every
// failure is logged; the file itself is only ever replaced by a complete rewrite.
void RewriteFile(const char* operation, const std::string& dir, const char* name, const RouteEditor& edit)
{
    const std::string path = dir + "/" + name;
    const std::string tmpPath = path + ".tmp";
    // The reading side first: a missing file is skipped without leaving a temporary file behind.
    FILE* in = fopen(path.c_str(), "r");
    if (in == nullptr) {
        if (errno != ENOENT)
            kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't open %s for reading: %s", operation, path.c_str(),
                         strerror(errno));
        return;
    }
    FILE* out = fopen(tmpPath.c_str(), "w");
    if (out == nullptr) {
        if (errno != ENOENT)
            kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't open %s for writing: %s", operation, tmpPath.c_str(),
                         strerror(errno));
        fclose(in);
        return;
    }

    int routes = 0;
    int failure = 0;
    bool outgoing = false;
    bool inLongLine = false;
    LinePiece piece;
    while (failure == 0 && ReadPiece(in, piece)) {
        // A line longer than the format allows is copied through as it is, in pieces.
        if (inLongLine || !piece.endsLine) {
            failure = WriteAll(out, piece.text);
            inLongLine = !piece.endsLine;
            continue;
        }
        std::string line = piece.text;
        TrimRight(line);
        if (!line.empty() && line[0] == '[')
            outgoing = line == "[outgoing]";
        if (outgoing && edit(line))
            ++routes;
        line += '\n';
        failure = WriteAll(out, line);
    }
    const bool readFailed = failure == 0 && ferror(in) != 0;
    if (readFailed)
        failure = errno != 0 ? errno : EIO;
    fclose(in);
    if (fclose(out) != 0 && failure == 0)
        failure = errno != 0 ? errno : EIO;

    // A short read or write would replace the file by a part of it: the file stays as it was.
    if (failure != 0) {
        if (readFailed)
            kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't read %s: %s", operation, path.c_str(), strerror(failure));
        else
            kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't write to %s: %s", operation, tmpPath.c_str(), strerror(failure));
        unlink(tmpPath.c_str());
        return;
    }
    if (routes != 0)
        kwfw_log_msg(0, 0, 0, "", "%s(): Changed %d routes in %s", operation, routes, name);
    const CJyError moved = FXFile::KWMoveFileEx(tmpPath, path, 1);
    if (moved.IsError())
        kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't rename %s to %s: %s", operation, tmpPath.c_str(), path.c_str(),
                     moved.AsString().c_str());
}

// The frame of both renames: the lock, the check of the names, the opening line and the three
// files in their order.
void RenameInFiles(const char* operation, const char* oldName, const char* newName, const std::string& dir,
                   const RouteEditor& edit)
{
    try {
        KwFwFilesLock lock;
        if (oldName == nullptr || newName == nullptr || *oldName == '\0' || *newName == '\0')
            return;
        kwfw_log_msg(0, 0, 0, "", "%s(): Changing \"%s\" to \"%s\" in local FW Config Files ...", operation, oldName,
                     newName);
        for (const char* name : {"FwConfig.txt", "FwConfigInstall.txt", "FwConfigLocal.txt"})
            RewriteFile(operation, dir, name, edit);
    } catch (const KwFwError& error) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", operation, error.text.c_str());
    } catch (const KwException& exception) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", operation, exception.message ? exception.message : "");
    }
}

struct ConfigDeleter {
    void operator()(kwfw_config* config) const { kwfw_free_config(config); }
};

// The configuration of one file of another instance; null (logged) when it cannot be read.
kwfw_config* ReadOtherFile(const std::string& path)
{
    kwfw_config* config = kwfw_read_config_file(path.c_str());
    if (config == nullptr)
        kwfw_log_msg(0, 0, 0, "", "%s(): Couldn't parse %s", kCheckConflicts, path.c_str());
    return config;
}

bool InRanges(int64_t port, const kwlist_head* ranges)
{
    for (const kwlist_head* link = ranges->next; link != ranges; link = link->next) {
        const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_port_range, link);
        if (range->lo <= port && port <= range->hi)
            return true;
    }
    return false;
}

// The first tunnel port of candidate that collides with the other instance, or -1.
int64_t FirstCollision(const kwfw_config* candidate, const kwfw_config* other, bool managementServer)
{
    const kwlist_head* ranges = &candidate->tunnel_ports;
    for (const kwlist_head* link = ranges->next; link != ranges; link = link->next) {
        const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_port_range, link);
        for (int64_t port = range->lo; port <= range->hi; ++port) {
            if (managementServer && port == kManagementServerTunnelPort)
                return port;
            if (other != nullptr && InRanges(port, &other->tunnel_ports))
                return port;
        }
    }
    return -1;
}

} // namespace

void KwFwClient::changeClientNameInFiles(const char* oldName, const char* newName, const std::string& dir)
{
    const std::string oldText = oldName != nullptr ? oldName : "";
    const std::string newText = newName != nullptr ? newName : "";
    RenameInFiles(kChangeClient, oldName, newName, dir, [&](std::string& line) {
        size_t pos = 0;
        std::string local = GetToken(line, pos);
        std::string remote = GetToken(line, pos);
        if (local.empty() || remote.empty())
            return false;
        if (SameName(local, oldText.c_str()))
            local = newText;
        if (SameName(remote, oldText.c_str()))
            remote = newText;
        std::string rewritten = local + " " + remote;
        for (std::string token = GetToken(line, pos); !token.empty(); token = GetToken(line, pos)) {
            rewritten += ' ';
            if (token.compare(0, 6, "proxy=") == 0 && SameName(token.substr(6), oldText.c_str()))
                rewritten += "proxy=" + newText;
            else
                rewritten += token;
        }
        line = rewritten;
        return true;
    });
}

void KwFwClient::changeClientNameInFiles(const char* oldName, const char* newName)
{
    changeClientNameInFiles(oldName, newName, getConfigDir());
}

void KwFwClient::changeLocalClientNameInFiles(const char* oldName, const char* newName)
{
    changeClientNameInFiles(oldName, newName);
}

void KwFwClient::changeHostNameInFiles(const char* oldHost, const char* newHost)
{
    std::string search = std::string("kwfwd=") + (oldHost != nullptr ? oldHost : "") + ":";
    FXString::ToLower(search);
    const std::string replacement = std::string("kwfwd=") + (newHost != nullptr ? newHost : "") + ":";
    RenameInFiles(kChangeHost, oldHost, newHost, getConfigDir(), [&](std::string& line) {
        std::string lowered = line;
        FXString::ToLower(lowered);
        const size_t found = lowered.find(search);
        if (found != std::string::npos)
            line = line.substr(0, found) + replacement + line.substr(found + search.size());
        return false;
    });
}

KwFwError KwFwClient::checkTunnelPortConflicts(const char* path, int* port, std::string* instance)
{
    std::vector<std::string> instances;
    KWPlatformInfo platform;
    if (!platform.GetAllInInstances(instances))
        return KwFwError(-1, "Couldn't find any instance");

    const std::string candidatePath = path != nullptr ? path : "";
    std::unique_ptr<kwfw_config, ConfigDeleter> candidate(
        path != nullptr ? kwfw_read_config_file(path) : nullptr);
    if (!candidate)
        return KwFwError(-1, "Couldn't parse " + candidatePath);

    const char* focus = KWPI_Focus::getFocus();
    const std::string current = focus != nullptr ? focus : "";
    for (const std::string& name : instances) {
        if (name == current)
            continue;
        KWPlatformInfo other;
        if (!other.setFocus(name.c_str()))
            continue;
        std::string base;
        if (!other.getDirectory("Base", "dBASEHOME", &base) || base.empty())
            continue;
        unsigned long platformType = 0;
        const bool managementServer = other.getNumber("Base", "nPLATTYPE", &platformType) && (platformType & 1) != 0;

        std::unique_ptr<kwfw_config, ConfigDeleter> merged(kwfw_merge_configs(
            ReadOtherFile(base + "/" + "FwConfig.txt"), ReadOtherFile(base + "/" + "FwConfigInstall.txt")));
        const int64_t collision = FirstCollision(candidate.get(), merged.get(), managementServer);
        if (collision < 0)
            continue;
        if (port != nullptr)
            *port = static_cast<int>(collision);
        if (instance != nullptr)
            *instance = name;
        break;
    }
    return KwFwError();
}
