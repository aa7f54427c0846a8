#pragma once
// Brings the machine's iSCSI initiator in line with the targets a data server exports: logs in to
// every exported target that has no session and logs out of sessions to that server whose target
// it no longer exports, through the system's iSCSI administration tool. Nothing here throws;
// failures are logged to the transport log and returned as small negative numbers.
//
// The tool is always started with an argument vector, never through a shell: target names come
// from the tool's own output and must not be able to change what runs.
#include <list>
#include <string>

// One session as the tool lists it.
struct iscsi_target_info {
    // The portal's address: its text before the first ':'.
    std::string address;
    // The target's qualified name.
    std::string target_name;
};

// " \n\r\t": what trimming removes.
extern const std::string s_whitespace;

class iscsi_tgt_mgr {
public:
    // Discovery, logout of stale sessions, login, for one data server; reports through the log.
    void discover_iscsi_luns(std::string& host);
    // Empties targets, then appends the target names a SendTargets discovery against host
    // prints. 0, or -32 when the tool cannot be started. Lines without a blank are skipped.
    int discover_iscsi_tgt_name(std::string& host, std::list<std::string>& targets);
    // Logs out of every session to host's address whose target is not in targets. 0, the failure
    // of extract_ip (-2, -22) or of extract_iscsi_session_list (-32); failed logouts are logged.
    int delete_invalid_sessions(std::string host, std::list<std::string>& targets);
    // Logs in to every target that has no session yet (to any address). Always 0.
    int login_iscsi_tgt(std::string& host, std::list<std::string>& targets);
    // Whether some session's target is target (lists the sessions afresh).
    bool is_logged_in(std::string target);
    // Empties sessions, then appends every session the tool lists whose portal has a ':'.
    // 0, or -32 when the tool cannot be started.
    int extract_iscsi_session_list(std::list<iscsi_target_info>& sessions);
    // host's IPv4 address as dotted text: 0, -2 when it does not resolve, -22 when the address
    // cannot be written as text.
    int extract_ip(std::string host, std::string& address);
    std::string trim(std::string text);
    std::string trim_left(std::string text);
    std::string trim_right(std::string text);
};

// The scandir filter of the FC adapter listing: names beginning "host" (never '.').
struct dirent;
int host_select(const struct dirent* entry);
