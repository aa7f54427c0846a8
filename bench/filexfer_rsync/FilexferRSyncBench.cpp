// The delta file transfer (sendFileCommonRSync to receiveFileCommonRSync between two sessions
// over a loopback TCP connection) measured in one run beside two anchors: rsync with
// --no-whole-file pushing to an rsync daemon on 127.0.0.1, and rdiff's signature, delta and patch
// steps. Each file pair (identical, one byte prepended, 1 MiB appended, 100 random 4 KiB edits,
// unrelated) at 1, 64 and 512 MiB is sent by all three; the program prints the wall time, the
// bytes on the wire (the payload the loopback connection carried; rsync's own --stats totals;
// signature plus delta for rdiff) and the peak RSS of each, side by side, and the session's ratio
// to each anchor in all three (anchor / session: above 1.0, the session is faster, sends fewer
// bytes, needs less memory). Every run happens in a child process of its own, so that each peak
// RSS is that run's alone. The weak sums of the three differ, so only times, byte counts and
// memory are compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchFolder.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

// For a socket descriptor, gives the count that SessionChild adds over both ends of the pair as
// the bytes on the wire.
uint64_t TcpBytesReceived(int fd);

namespace {

// Passed to the session calls and, as --timeout, to the rsync client.
constexpr int kTimeout = 120;
// No run may take longer than this; a stuck one is killed and reported.
constexpr int kRunLimitSeconds = 1800;
constexpr size_t kMiB = 1u << 20;

std::string& Folder()
{
    static std::string folder;
    return folder;
}

// ok starts false, so any early return reports failure; wireBytes and peakKiB stay 0 unless they
// are measured, and note holds the text printed in place of the figures.
struct Result {
    bool ok = false;
    double seconds = 0;
    uint64_t wireBytes = 0;
    long peakKiB = 0;
    std::string note;
};

// ---- Files

struct Random {
    // An xorshift generator; a zero state would produce only zeros.
    uint64_t state;
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void fill(char* out, size_t length)
    {
        // Each draw gives up to eight bytes, and the last word copies only what remains; for
        // example, a length of 10 takes 8 bytes and then 2.
        for (size_t i = 0; i < length; i += 8) {
            const uint64_t word = next();
            std::memcpy(out + i, &word, length - i < 8 ? length - i : 8);
        }
    }
};

bool WriteRandom(FILE* out, size_t length, uint64_t seed)
{
    // Mixing the seed gives each seed its own stream, and the same seed always gives the same
    // bytes.
    Random random{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<char> block(kMiB);
    while (length > 0) {
        const size_t take = length < block.size() ? length : block.size();
        random.fill(block.data(), take);
        if (std::fwrite(block.data(), 1, take, out) != take)
            return false;
        length -= take;
    }
    return true;
}

bool CopyInto(FILE* out, const std::string& from)
{
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    std::vector<char> block(kMiB);
    size_t n = 0;
    bool ok = true;
    // Reading goes on after a failed write, but ok stays false.
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0)
        ok = ok && std::fwrite(block.data(), 1, n, out) == n;
    std::fclose(in);
    return ok;
}

bool CopyFile(const std::string& from, const std::string& to)
{
    FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool ok = CopyInto(out, from);
    // Succeeds only when both the copy and the close succeed.
    return std::fclose(out) == 0 && ok;
}

// The values index kPairNames, so both must keep the same order.
enum Pair { IDENTICAL, PREPENDED, APPENDED, EDITED, UNRELATED };
const char* const kPairNames[] = {"identical", "1 byte prepended", "1 MiB appended", "100 4 KiB edits", "unrelated"};

// The new file of a pair, made from the old one.
bool MakeNew(Pair pair, const std::string& old, size_t size, const std::string& path)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool ok = true;
    switch (pair) {
    case IDENTICAL:
        ok = CopyInto(out, old);
        break;
    case PREPENDED:
        // One leading byte shifts every later byte by one position.
        ok = std::fputc('!', out) != EOF && CopyInto(out, old);
        break;
    case APPENDED:
        ok = CopyInto(out, old) && WriteRandom(out, kMiB, 77);
        break;
    case UNRELATED:
        // Random bytes of the same size from a seed of their own.
        ok = WriteRandom(out, size, 99);
        break;
    case EDITED: {
        // After the copy, 100 spans of 4,096 bytes are overwritten in place; offsets are below
        // size - 4096 (1,044,480 for 1 MiB), so the file keeps its size. Spans may overlap, and
        // the fixed seed repeats the same edits on every run.
        ok = CopyInto(out, old);
        Random random{12345};
        std::vector<char> edit(4096);
        for (int i = 0; ok && i < 100; ++i) {
            const long at = static_cast<long>(random.next() % (size - edit.size()));
            random.fill(edit.data(), edit.size());
            ok = std::fseek(out, at, SEEK_SET) == 0 && std::fwrite(edit.data(), 1, edit.size(), out) == edit.size();
        }
        break;
    }
    }
    return std::fclose(out) == 0 && ok;
}

bool SameFiles(const std::string& a, const std::string& b)
{
    // Both files are read in 1 MiB pieces; a different count or different bytes fails, and the
    // files are equal only when both streams end together.
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> p(kMiB);
    std::vector<char> q(kMiB);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
            return false;
    }
    return !x && !y;
}

// ---- Child processes

// Waits for pid until the run limit; a child that outlives it is killed. The child's peak RSS
// comes back in peakKiB.
bool WaitBounded(pid_t pid, int& status, long& peakKiB)
{
    // Polling with WNOHANG every 2 ms lets the deadline be enforced; wait4 fills usage, and on
    // Linux ru_maxrss is in kilobytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunLimitSeconds);
    struct rusage usage {};
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            peakKiB = usage.ru_maxrss;
            // Only a normal exit counts; a child ended by a signal returns false.
            return WIFEXITED(status);
        }
        if (done < 0)
            return false;
        if (std::chrono::steady_clock::now() > deadline) {
            // The blocking wait4 after SIGKILL reaps the killed child.
            kill(pid, SIGKILL);
            (void)wait4(pid, &status, 0, &usage);
            return false;
        }
        usleep(2000);
    }
}

// Runs a program with its output into outputPath; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& args, const std::string& outputPath, long& peakKiB)
{
    // The child sends its stdout and stderr into the output file and execs through PATH; exit code
    // 127 means the exec failed, which the parent sees as a nonzero status.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // True only for a normal exit with status 0 within the run limit.
    return WaitBounded(pid, status, peakKiB) && WEXITSTATUS(status) == 0;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t FileSize(const std::string& path)
{
    struct stat status {};
    // A missing file counts as 0 bytes.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Our sessions

std::unique_ptr<CKwNetwork> Adopt(CJySocket& socket)
{
    // Same adoption as in the plain benchmark: the socket is attached with the session's own
    // version and data limit, with no handshake.
    std::unique_ptr<CKwNetwork> session(new CKwNetwork(new CSessionConnectionSocket(socket)));
    session->m_state = CKwNetwork::ATTACHED;
    session->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    session->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    return session;
}

// In the child: one transfer; what it measured goes back through fd as text.
void SessionChild(const std::string& source, const std::string& destination, int fd)
{
    Result result;
    CJySocket a;
    CJySocket b;
    if (!CJySocket::CreateSocketPair(&a, &b).IsError()) {
        std::unique_ptr<CKwNetwork> sender = Adopt(a);
        std::unique_ptr<CKwNetwork> receiver = Adopt(b);
        // Timing starts before the receiving thread is created and ends after it joins.
        const auto start = std::chrono::steady_clock::now();
        int received = 0;
        std::thread storing([&] {
            kwsFilexferRequest request{};
            request.eFileType = 0x10 | 0x40;
            bool timedOut = false;
            received = receiver->receiveFileCommonRSync(destination.c_str(), request, kTimeout, timedOut);
        });
        kwsFilexferRequest request{};
        bool timedOut = false;
        const int sent = sender->sendFileCommonRSync(source.c_str(), request, kTimeout, timedOut);
        storing.join();
        result.seconds = Since(start);
        // The counts from both ends are added, so both directions count toward the wire bytes.
        result.wireBytes = TcpBytesReceived(a.GetDescriptor()) + TcpBytesReceived(b.GetDescriptor());
        result.ok = sent == 1 && received == 1;
        if (!result.ok)
            result.note = std::string("status ") + kwsFilexferStatusName(request.eStatus);
    }
    // One line with ok, seconds, bytes and note, for example "1 0.512000 2097152 " when the note
    // is empty.
    char line[256];
    std::snprintf(line, sizeof line, "%d %.6f %llu %s", result.ok ? 1 : 0, result.seconds,
                  static_cast<unsigned long long>(result.wireBytes), result.note.c_str());
    (void)!write(fd, line, std::strlen(line));
}

Result SessionRun(const std::string& old, const std::string& fresh)
{
    Result result;
    const std::string destination = Folder() + "/session-out";
    // The destination starts as a copy of the old file, which the delta receiver rebuilds the new
    // file from.
    if (!CopyFile(old, destination)) {
        result.note = "cannot copy the old file";
        return result;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return result;
    // The transfer runs in a child so the peak RSS belongs to this run alone; _exit(0) ends the
    // child without running the parent's exit handlers.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        SessionChild(fresh, destination, pipeFds[1]);
        _exit(0);
    }
    close(pipeFds[1]);
    int status = 0;
    // exited is true only when fork succeeded and the child exited normally within the limit.
    const bool exited = pid > 0 && WaitBounded(pid, status, result.peakKiB);
    char line[256] = {};
    (void)!read(pipeFds[0], line, sizeof line - 1);
    close(pipeFds[0]);
    int ok = 0;
    double seconds = 0;
    unsigned long long bytes = 0;
    char note[200] = {};
    // At least three fields must parse; the note is optional and is read up to 199 characters.
    if (!exited || std::sscanf(line, "%d %lf %llu %199[^\n]", &ok, &seconds, &bytes, note) < 3) {
        result.note = "session run did not finish";
        return result;
    }
    // Success also requires that the rebuilt file match the new one byte for byte.
    result.ok = ok == 1 && SameFiles(destination, fresh);
    result.seconds = seconds;
    result.wireBytes = bytes;
    // The child's note is kept when the transfer failed; otherwise the note stays empty unless the
    // files differ.
    result.note = ok != 1 ? note : result.ok ? "" : "rebuilt file differs";
    return result;
}

// ---- rsync to a daemon on loopback

int FreePort()
{
    // Binding to port 0 lets the kernel choose a free loopback port, which is read back before the
    // socket is closed; the result is 0 if binding or the lookup fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool PortAccepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Collects the digits after the label on the same line, skipping commas, dots and spaces between
// them, and stops at the first other character once a digit has been seen; for example, "Total
// bytes sent: 1,234,567" gives 1234567. A missing label gives 0.
uint64_t StatsNumber(const std::string& text, const char* label)
{
    const std::string::size_type at = text.find(label);
    if (at == std::string::npos)
        return 0;
    std::string digits;
    for (std::string::size_type i = at + std::strlen(label); i < text.size() && text[i] != '\n'; ++i)
        if (text[i] >= '0' && text[i] <= '9')
            digits += text[i];
        else if (text[i] != ',' && text[i] != '.' && text[i] != ' ' && !digits.empty())
            break;
    return digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
}

Result RsyncRun(const std::string& old, const std::string& fresh)
{
    Result result;
    const std::string module = Folder() + "/rsync-module";
    std::filesystem::create_directories(module);
    const std::string destination = module + "/out";
    if (!CopyFile(old, destination)) {
        result.note = "cannot copy the old file";
        return result;
    }
    const int port = FreePort();
    const std::string config = Folder() + "/rsyncd.conf";
    {
        // The module named bench is writable and runs as the current user, without chroot.
        std::ofstream conf(config);
        conf << "use chroot = false\npid file = " << Folder() << "/rsyncd.pid\nlog file = " << Folder()
             << "/rsyncd.log\n[bench]\npath = " << module << "\nread only = false\nuid = " << getuid()
             << "\ngid = " << getgid() << "\n";
    }
    ::unlink((Folder() + "/rsyncd.pid").c_str());
    // --no-detach keeps the daemon as this forked child, so the kill and wait below reach it.
    const pid_t daemon = fork();
    if (daemon == 0) {
        const std::string portText = std::to_string(port);
        execlp("rsync", "rsync", "--daemon", "--no-detach", ("--config=" + config).c_str(), "--address=127.0.0.1",
               ("--port=" + portText).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (daemon < 0)
        return result;
    // Waits at most 500 x 10 ms = 5 s for the daemon to accept connections.
    for (int i = 0; i < 500 && !PortAccepts(port); ++i)
        usleep(10000);
    const std::string output = Folder() + "/rsync-client.txt";
    // The time covers the client run only; the daemon's start-up is not included.
    const auto start = std::chrono::steady_clock::now();
    const bool ran = RunProgram({"rsync", "--no-whole-file", "--ignore-times", "--stats", "--timeout=" + std::to_string(kTimeout),
                                 fresh, "rsync://127.0.0.1:" + std::to_string(port) + "/bench/out"},
                                output, result.peakKiB);
    result.seconds = Since(start);
    // The daemon is stopped and reaped, and the larger of the client's and the daemon's peaks
    // becomes the run's RSS.
    kill(daemon, SIGTERM);
    int status = 0;
    long daemonKiB = 0;
    (void)WaitBounded(daemon, status, daemonKiB);
    if (daemonKiB > result.peakKiB)
        result.peakKiB = daemonKiB;
    const std::string stats = ReadText(output);
    // The sum of rsync's sent and received totals from --stats counts as the wire bytes.
    result.wireBytes = StatsNumber(stats, "Total bytes sent:") + StatsNumber(stats, "Total bytes received:");
    result.ok = ran && SameFiles(destination, fresh);
    if (!result.ok)
        result.note = ran ? "rebuilt file differs" : "rsync failed (is it installed?)";
    return result;
}

// ---- rdiff

Result RdiffRun(const std::string& old, const std::string& fresh)
{
    Result result;
    const std::string signature = Folder() + "/rdiff.sig";
    const std::string delta = Folder() + "/rdiff.delta";
    const std::string rebuilt = Folder() + "/rdiff-out";
    const std::string output = Folder() + "/rdiff.txt";
    long peaks[3] = {};
    const auto start = std::chrono::steady_clock::now();
    // The && chain stops at the first failed step; peaks of steps that did not run stay 0.
    const bool ran = RunProgram({"rdiff", "signature", old, signature}, output, peaks[0]) &&
                     RunProgram({"rdiff", "delta", signature, fresh, delta}, output, peaks[1]) &&
                     RunProgram({"rdiff", "patch", old, delta, rebuilt}, output, peaks[2]);
    result.seconds = Since(start);
    for (long peak : peaks)
        if (peak > result.peakKiB)
            result.peakKiB = peak;
    // The signature and the delta are what would cross the wire, so their file sizes are added.
    result.wireBytes = FileSize(signature) + FileSize(delta);
    result.ok = ran && SameFiles(rebuilt, fresh);
    if (!result.ok)
        result.note = ran ? "rebuilt file differs" : "rdiff failed (is it installed?)";
    // Temporary files are removed whatever the outcome, so the next pair starts without them.
    for (const std::string& path : {signature, delta, rebuilt})
        ::unlink(path.c_str());
    return result;
}

void Print(const char* method, const Result& result)
{
    // A failed run prints its note, or "failed", instead of its figures.
    if (!result.ok) {
        std::printf("    %-10s %s\n", method, result.note.empty() ? "failed" : result.note.c_str());
        return;
    }
    std::printf("    %-10s %10.3f s %16llu bytes %10.1f MiB RSS\n", method, result.seconds,
                static_cast<unsigned long long>(result.wireBytes), static_cast<double>(result.peakKiB) / 1024.0);
}

// anchor / session, or "-" where either did not run or the session's figure is 0.
std::string Ratio(bool ok, double anchor, double session)
{
    // Gives anchor / session; for example, an anchor time of 3.0 s against a session time of 1.5 s
    // prints " 2.00".
    if (!ok || session <= 0)
        return "    -";
    char text[32];
    std::snprintf(text, sizeof text, "%5.2f", anchor / session);
    return text;
}

// The session's ratio to one anchor in time, bytes on the wire and peak RSS.
void PrintRatio(const char* anchorName, const Result& session, const Result& anchor)
{
    // A ratio is printed only when both runs succeeded.
    const bool ok = session.ok && anchor.ok;
    std::printf("    ratio to %-5s time %s   bytes %s   RSS %s\n", anchorName,
                Ratio(ok, anchor.seconds, session.seconds).c_str(),
                Ratio(ok, static_cast<double>(anchor.wireBytes), static_cast<double>(session.wireBytes)).c_str(),
                Ratio(ok, static_cast<double>(anchor.peakKiB), static_cast<double>(session.peakKiB)).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // Each command-line argument that parses as a positive integer is a size in MiB; others are
    // ignored, and the default is 1, 64 and 512.
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        if (std::atoi(argv[i]) > 0)
            sizes.push_back(static_cast<size_t>(std::atoi(argv[i])));
    if (sizes.empty())
        sizes = {1, 64, 512};
    Folder() = bench::PrepareFolder("bench_filexfer_rsync", KWCL_LIBRARY);
    if (Folder().empty()) {
        std::fprintf(stderr, "bench_filexfer_rsync: no working folder\n");
        return 1;
    }
    // With SIGPIPE ignored, writing to a closed socket or pipe returns an error instead of ending
    // the program.
    signal(SIGPIPE, SIG_IGN);
    std::printf("Delta transfer beside rsync --no-whole-file (daemon on 127.0.0.1) and rdiff\n"
                "(wall time, bytes on the wire, peak RSS of the run; then the session's ratio to each,\n"
                "anchor / session: above 1.0 the session is faster, sends fewer bytes, needs less memory)\n");
    int failures = 0;
    for (size_t mib : sizes) {
        // The old file is rewritten for each size, seeded with the size.
        const std::string old = Folder() + "/old";
        FILE* out = std::fopen(old.c_str(), "wb");
        const bool made = out != nullptr && WriteRandom(out, mib * kMiB, mib);
        // A size whose old file cannot be written stops the whole loop over sizes.
        if (out == nullptr || std::fclose(out) != 0 || !made) {
            std::fprintf(stderr, "bench_filexfer_rsync: cannot write the %zu MiB file in %s\n", mib, Folder().c_str());
            break;
        }
        for (Pair pair : {IDENTICAL, PREPENDED, APPENDED, EDITED, UNRELATED}) {
            const std::string fresh = Folder() + "/new";
            if (!MakeNew(pair, old, mib * kMiB, fresh)) {
                std::fprintf(stderr, "bench_filexfer_rsync: cannot write the new file in %s\n", Folder().c_str());
                continue;
            }
            std::printf("%4zu MiB, %s:\n", mib, kPairNames[pair]);
            std::fflush(stdout);
            // The three runs go in order (session, rsync, rdiff) over the same old and new files.
            const Result results[] = {SessionRun(old, fresh), RsyncRun(old, fresh), RdiffRun(old, fresh)};
            const char* const methods[] = {"session", "rsync", "rdiff"};
            for (int i = 0; i < 3; ++i) {
                Print(methods[i], results[i]);
                failures += results[i].ok ? 0 : 1;
            }
            PrintRatio("rsync", results[0], results[1]);
            PrintRatio("rdiff", results[0], results[2]);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
    // Exit status 2 means at least one run failed.
    return failures == 0 ? 0 : 2;
}
