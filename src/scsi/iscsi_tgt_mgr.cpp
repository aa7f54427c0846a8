/*
 * Keeps iSCSI sessions in line with one data server by running iscsiadm and parsing its text
 * output, and asks every Fibre Channel host adapter for a loop initialization. discover_iscsi_luns
 * sets the order: discovery fills the target list, stale sessions to the server's IPv4 address are
 * logged out, then targets without a session are logged in. Each listing and each login check
 * starts a fresh tool run through run_tool, which passes an argument vector and returns the exit
 * code or kNotStarted. The members keep no state; results travel through return values and
 * out-parameters.
 */
#include "scsi/iscsi_tgt_mgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "foundation/CJyString.h"
#include "foundation/CTimeStamp.h"
#include "net/JyIPAddr.h"
#include "process/KwProcess.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

const std::string s_whitespace = " \n\r\t";

namespace {

// Far below the exit codes 0 to 255 and the -1 of a signalled tool, so it cannot be taken for
// either.
const int kNotStarted = -1000;

// Runs the tool with args as its argument vector (no shell) and waits for it. The exit code with
// out and err filled (-1 for a tool ended by a signal), or kNotStarted. settle: give the tool a second before its
// output is read, as the listings always have.
int run_tool(const std::vector<std::string>& args, std::string* out, std::string* err, bool settle = false)
{
    // The pointers point into the strings of args, which stay valid for the whole call. The vector
    // ends in the null that an argument vector needs.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    KwProcess process;
    process.noLaunchDaemon = true;
    process.quiet = true;
    process.captureStdout = out != nullptr;
    process.captureStderr = err != nullptr;
    std::string error;
    if (!process.StartProcess(argv.data(), &error, 0))
        return kNotStarted;
    if (settle)
        JYSLEEP_InTeRnAl(1000, __FILE__, __LINE__);
    int code = -1;
    // A failed wait is reported as kNotStarted too, so out and err stay untouched in both failure
    // cases.
    if (!process.WaitForProcessToEnd(&code, &error, -1))
        return kNotStarted;
    if (out)
        *out = process.stdoutText;
    if (err)
        *err = process.stderrText;
    return code;
}

// The command line as the log shows it.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The output's lines, each cut at 4095 characters.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line.substr(0, 4095) + "\n");
    return lines;
}

}  // namespace

void iscsi_tgt_mgr::discover_iscsi_luns(std::string& host)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::discover_iscsi_luns";
    std::list<std::string> targets;
    // A failed discovery stops the run before delete_invalid_sessions. That call would otherwise
    // log out every session to this server as not listed.
    if (discover_iscsi_tgt_name(host, targets) != 0) {
        debug->logMessage(fn, 0, "Failed to extract the iscsi target portals exported from host [%s]", host.c_str());
        return;
    }
    if (delete_invalid_sessions(host, targets) != 0) {
        debug->logMessage(fn, 0, "Failed to delete invalid iscsi target portals exported from host [%s]",
                          host.c_str());
        return;
    }
    // The result is not checked: login_iscsi_tgt always returns 0 and logs each failed login
    // itself.
    login_iscsi_tgt(host, targets);
    if (ModuleInfo.debug_level >= 0)
        debug->logMessage(fn, 0, "Successfully logged in to iscsi target portals exported from host [%s]",
                          host.c_str());
}

int iscsi_tgt_mgr::discover_iscsi_tgt_name(std::string& host, std::list<std::string>& targets)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::discover_iscsi_tgt_name";
    targets.clear();
    const std::vector<std::string> args = {"iscsiadm", "-m", "discovery", "-t", "st", "-p", host};
    std::string out;
    // Only a tool that never ran counts as an error. A nonzero exit still has its output parsed,
    // which may give no targets.
    if (run_tool(args, &out, nullptr, true) == kNotStarted) {
        debug->logMessage(fn, 0, "Failed to execute command [%s]", joined(args).c_str());
        return -32;
    }
    for (const std::string& line : lines_of(out)) {
        if (ModuleInfo.debug_level > 2)
            debug->logMessage(fn, 0, "psBuffer [%s]", line.c_str());
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            debug->logMessage(fn, 0, "Failed to parse [%s] to get iscsi target name", line.c_str());
            continue;
        }
        const std::string name = trim(line.substr(blank + 1));
        if (ModuleInfo.debug_level >= 0)
            debug->logMessage(fn, 0, "Host[%s] maps to iscsi target [%s]", host.c_str(), name.c_str());
        targets.push_back(name);
    }
    return 0;
}

int iscsi_tgt_mgr::extract_iscsi_session_list(std::list<iscsi_target_info>& sessions)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::extract_iscsi_session_list";
    sessions.clear();
    const std::vector<std::string> args = {"iscsiadm", "-m", "session"};
    std::string out;
    if (run_tool(args, &out, nullptr, true) == kNotStarted) {
        debug->logMessage(fn, 0, "Failed to execute command [%s]", joined(args).c_str());
        return -32;
    }
    for (const std::string& line : lines_of(out)) {
        if (ModuleInfo.debug_level > 2)
            debug->logMessage(fn, 0, "psBuffer [%s]", line.c_str());
        std::istringstream words(line);
        std::string transport, number, portal, name;
        words >> transport >> number >> portal >> name;
        const size_t colon = portal.find(':');
        // Lines whose third word has no colon are skipped, such as "iscsiadm: No active
        // sessions.". When there are no sessions the list is empty and the result is 0.
        if (colon == std::string::npos)
            continue;
        iscsi_target_info info;
        info.address = portal.substr(0, colon);
        info.target_name = name;
        debug->logMessage(fn, 0, "Found [%s:%s]", info.address.c_str(), info.target_name.c_str());
        sessions.push_back(info);
    }
    return 0;
}

int iscsi_tgt_mgr::extract_ip(std::string host, std::string& address)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::extract_ip";
    CJyIPAddr ip;
    // Only an IPv4 address is asked for, so it can be compared with the IPv4 portal text that the
    // session listing gives.
    if (CJyIPAddr::GetByName(host.c_str(), ip, CJyIPAddr::IP_FAMILY_IPV4).IsError()) {
        debug->logMessage(fn, 0, "Failed to resolve host [%s] to IPV4 address", host.c_str());
        return -2;
    }
    CJyString text;
    if (ip.GetAddressString(text).IsError() || text.c_str() == nullptr) {
        debug->logMessage(fn, 0, "Failed to extract ip adress as string  for host [%s]", host.c_str());
        return -22;
    }
    if (ModuleInfo.debug_level > 0)
        debug->logMessage(fn, 0, "Extracted IPV4 address [%s] for host [%s]", text.c_str(), host.c_str());
    address = text.c_str();
    return 0;
}

int iscsi_tgt_mgr::delete_invalid_sessions(std::string host, std::list<std::string>& targets)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::delete_invalid_sessions";
    std::string address;
    int rc = extract_ip(host, address);
    if (rc != 0) {
        debug->logMessage(fn, 0, "Failed to extract ip adress corresponding to host [%s]", host.c_str());
        return rc;
    }
    std::list<iscsi_target_info> sessions;
    rc = extract_iscsi_session_list(sessions);
    if (rc != 0) {
        debug->logMessage(fn, 0, "Failed to extract iscsi session list");
        return rc;
    }
    for (const iscsi_target_info& session : sessions) {
        // The match is exact text, so a session listed under another address of the same server is
        // left alone.
        if (session.address != address)
            continue;
        debug->logMessage(fn, 0, "Found session [%s] exported from host [%s]", session.target_name.c_str(),
                          address.c_str());
        bool listed = false;
        // With an empty targets, every session to the address is logged out.
        for (const std::string& target : targets)
            listed = listed || target == session.target_name;
        if (listed)
            continue;
        const std::vector<std::string> args = {"iscsiadm", "-m", "node", "--targetname", session.target_name,
                                               "--logout"};
        std::string out, err;
        // Any nonzero result counts as failed, kNotStarted included. It is logged, the loop goes
        // on, and the method still returns 0.
        if (run_tool(args, &out, &err) != 0)
            debug->logMessage(fn, 0, "Execution of [%s] failed with error [%s]", joined(args).c_str(), err.c_str());
        else
            debug->logMessage(fn, 0, "Logged out of iscsi target portal as [%s] execution suceeded",
                              joined(args).c_str());
    }
    return 0;
}

int iscsi_tgt_mgr::login_iscsi_tgt(std::string&, std::list<std::string>& targets)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::login_iscsi_tgt";
    // Each is_logged_in runs the session listing anew, including its settle pause, once per
    // target.
    for (const std::string& name : targets) {
        // A session to any address counts, so a target already reached through another portal is
        // not logged in again.
        if (is_logged_in(name)) {
            debug->logMessage(fn, 0,
                              "A valid iscsi session already exists to portal [%s]. Login to this portal will be "
                              "skipped.",
                              name.c_str());
            continue;
        }
        const std::vector<std::string> args = {"iscsiadm", "-m", "node", "--targetname", name, "--login"};
        std::string out, err;
        if (run_tool(args, &out, &err) != 0)
            debug->logMessage(fn, 0, "Execution of [%s] failed error [%s]", joined(args).c_str(), err.c_str());
        else
            debug->logMessage(fn, 0, "Successfully logged in to iscsi target portal @ [%s]", name.c_str());
    }
    return 0;
}

bool iscsi_tgt_mgr::is_logged_in(std::string target)
{
    st_debug* debug = st_debug::Instance();
    const char* fn = "iscsi_tgt_mgr::is_logged_in";
    std::list<iscsi_target_info> sessions;
    if (extract_iscsi_session_list(sessions) != 0) {
        debug->logMessage(fn, 0, "Failed to extract iscsi session list");
        return false;
    }
    for (const iscsi_target_info& session : sessions) {
        // Only the target name is compared; the first match ends the search.
        if (session.target_name == target) {
            debug->logMessage(fn, 0, "A valid iscsi session exists to [%s:%s]", session.address.c_str(),
                              session.target_name.c_str());
            return true;
        }
    }
    debug->logMessage(fn, 0, "No valid iscsi session exists to portal [%s]", target.c_str());
    return false;
}

std::string iscsi_tgt_mgr::trim_left(std::string text)
{
    // Text made only of blanks gives "" in both trims.
    const size_t first = text.find_first_not_of(s_whitespace);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string iscsi_tgt_mgr::trim_right(std::string text)
{
    const size_t last = text.find_last_not_of(s_whitespace);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string iscsi_tgt_mgr::trim(std::string text)
{
    return trim_right(trim_left(text));
}

int host_select(const struct dirent* entry)
{
    // scandir keeps an entry when this is nonzero: "host0" passes, "." and ".." do not.
    return entry->d_name[0] != '.' && strncmp(entry->d_name, "host", 4) == 0;
}

void st_socket::issue_lip()
{
    const std::string dir = UXScsiSeam::rooted("/sys/class/fc_host");
    const char* fn = "st_socket::issue_lip";
    struct dirent** entries = nullptr;
    // alphasort orders the hosts by name. On failure count is negative and there is no array to
    // free.
    const int count = scandir(dir.c_str(), &entries, host_select, alphasort);
    if (count < 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id, "scandir on [%s] failed", dir.c_str());
        return;
    }
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/" + entries[i]->d_name + "/issue_lip";
        // Each host's issue_lip attribute is opened write-only; a host whose file does not open is
        // logged and skipped.
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) {
            debug->logMessage(fn, 0, (unsigned long long)job_id, "failed to open file @ [%s]", path.c_str());
        } else {
            const int32_t one = 1;
            // Only a write of all four bytes counts as an issued request.
            if (write(fd, &one, sizeof one) != (ssize_t)sizeof one)
                debug->logMessage(fn, 0, (unsigned long long)job_id, "failed to write to file @ [%s]", path.c_str());
            else
                debug->logMessage(fn, 0, (unsigned long long)job_id, "successfully issued LIP request to [%s]",
                                  path.c_str());
            close(fd);
        }
    }
    // scandir allocates each entry and the array separately, so both are freed.
    for (int i = 0; i < count; ++i)
        free(entries[i]);
    free(entries);
}
