/*
 * Sets the recaller up for one call and reads the note's stub. Initialize stores the host's
 * values, focuses the configuration on the instance and hands the descriptor limit to the socket
 * layer, which SetUlimit does once per process. ExtractStubData splits the "StubData" item on '?'
 * and copies tokens 4, 6, 7, 8 and a decoded, cleaned token 12 into the stub. A process-wide
 * applied flag and an optional limit reader are shared by every recaller, and test seams replace
 * or reset both. LoadNotesError turns a Notes status into text kept in m_errorText.
 */
#include "recall/lnNoteXMLRecallerActual.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>

#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "net/JyFdset.h"

namespace {

// Applied once per process; two first recalls racing each other apply the same limit twice,
// which is harmless, so a plain atomic flag is enough.
std::atomic<bool> s_ulimitApplied{false};
// When set through SetLimitReaderForTest, ReadLimit calls this reader instead of getrlimit; null
// means the real call.
std::atomic<lnNoteXMLRecallerActual::LimitReader> s_limitReader{nullptr};

int ReadLimit(int resource, struct rlimit* limit)
{
    lnNoteXMLRecallerActual::LimitReader reader = s_limitReader.load();
    if (reader != nullptr)
        return reader(resource, limit);
    return getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

const int kDefaultDescriptorLimit = 20000;
const size_t kStubBufferSize = 1024;
// All four short fields are 128 bytes, so token4's size stands for each of them.
const size_t kShortTokenSize = sizeof(StubDataStruct::token4);

// Copies the token into a field of the stub; false when it does not fit.
bool CopyToken(char* field, size_t size, const std::string& token)
{
    // The terminating NUL needs a byte of its own: a 128-byte field takes a 127-character token
    // but refuses one of 128.
    if (token.size() >= size)
        return false;
    memcpy(field, token.c_str(), token.size() + 1);
    return true;
}

// Token 12 as it goes into its field: a quoted text loses its two quotes and keeps the rest as it
// is; otherwise every run of backslashes shrinks to one backslash.
std::string CleanToken12(const std::string& token)
{
    // A lone '"' is shorter than two characters and goes through the backslash pass instead.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
        return token.substr(1, token.size() - 2);
    std::string cleaned;
    cleaned.reserve(token.size());
    for (char c : token) {
        // The test is against the last character kept, so a run of any length collapses: "a\\\b"
        // becomes "a\b".
        if (c == '\\' && !cleaned.empty() && cleaned.back() == '\\')
            continue;
        cleaned += c;
    }
    return cleaned;
}

}  // namespace

bool is_base64(unsigned char c)
{
    return isalnum(c) || c == '+' || c == '/';
}

std::string base64_decode_notes(const std::string& encoded)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string decoded;
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : encoded) {
        // Padding is never counted, so '=' simply ends the input and the leftover characters are
        // handled below.
        if (c == '=' || !is_base64(c))
            break;
        // isalnum follows the locale: a letter outside the alphabet also ends the text.
        const char* at = strchr(kAlphabet, c);
        if (at == nullptr || c == '\0')
            break;
        // Each character adds 6 bits and four give 24 bits, three bytes: "TWFu" is 19, 22, 5, 46,
        // the group 0x4D616E, and the bytes 'M', 'a', 'n'.
        group = (group << 6) | static_cast<uint32_t>(at - kAlphabet);
        if (++count == 4) {
            decoded += static_cast<char>((group >> 16) & 0xFF);
            decoded += static_cast<char>((group >> 8) & 0xFF);
            decoded += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, whose top 8 are one byte (shift 4); three hold 18
    // bits, two bytes (shifts 10 and 2); one leftover character gives 6 bits and no byte.
    if (count == 2) {
        decoded += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        decoded += static_cast<char>((group >> 10) & 0xFF);
        decoded += static_cast<char>((group >> 2) & 0xFF);
    }
    return decoded;
}

lnNoteXMLRecallerActual::lnNoteXMLRecallerActual()
    : m_initialized(false), m_largeNote(false), m_imported(false), m_errorText(), m_database(0), m_opaque(nullptr),
      m_note(0), m_log(nullptr), m_noteId(0), m_instanceName(nullptr), m_text(nullptr), m_stagingPath()
{
}

lnNoteXMLRecallerActual::~lnNoteXMLRecallerActual() {}

bool lnNoteXMLRecallerActual::Initialize(DBHANDLE database, NOTEHANDLE note, NOTEID noteId, LNRecallLogCallback log,
                                         const char* instanceName, const char* text, void* opaque)
{
    // The note id is not tested here: the entry point has tested it.
    if (database == 0 || note == 0 || log == nullptr || instanceName == nullptr || text == nullptr) {
        if (log != nullptr)
            log("Initialize", 1, "Error: invalid or NULL parameters passed in.");
        return false;
    }
    m_database = database;
    m_note = note;
    m_noteId = noteId;
    m_log = log;
    m_instanceName = instanceName;
    m_text = text;
    m_opaque = opaque;
    // The focus is process-wide and is set again on every Initialize, whichever instance the
    // previous recall used.
    KWPI_Focus::setFocus(instanceName);
    SetUlimit(log);
    m_largeNote = false;
    m_imported = false;
    // Set only after every check has passed, so a recaller whose Initialize failed makes
    // RecallNote return 0.
    m_initialized = true;
    return true;
}

void lnNoteXMLRecallerActual::SetUlimit(LNRecallLogCallback log)
{
    // The flag is stored only after maxsock_set, so two first calls at once can both get past this
    // test.
    if (s_ulimitApplied.load())
        return;
    struct rlimit limit;
    if (ReadLimit(RLIMIT_NOFILE, &limit) == 0) {
        // An unlimited or larger-than-int hard limit is the largest set size the socket layer
        // can take, not a truncated number.
        const int hard = limit.rlim_max > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_max);
        if (log != nullptr)
            log("SetUlimit", 1, "Current process soft limit %ld and hard limit %ld ",
                static_cast<long>(limit.rlim_cur), static_cast<long>(limit.rlim_max));
        JyFdset::maxsock_set(hard);
        if (log != nullptr)
            log("SetUlimit", 1, "setting fdsize of CTE  to domino server  hard limit:%d", hard);
    } else {
        if (log != nullptr)
            log("SetUlimit", 1, "setting the limit to 20000");
        // With no readable limit, the default of 20000 goes to the socket layer instead of the
        // hard limit.
        JyFdset::maxsock_set(kDefaultDescriptorLimit);
    }
    s_ulimitApplied.store(true);
}

int lnNoteXMLRecallerActual::GetHostAndPortNumber(const char* instanceName, char* hostName, int* port)
{
    if (instanceName == nullptr || hostName == nullptr || port == nullptr)
        return -1;
    KWPI_Focus::setFocus(instanceName);
    KWPlatformInfo info;
    const char* machine = info.getPhysicalMachine();
    if (machine == nullptr || *machine == '\0')
        return -1;
    char host[1024];
    if (info.getClientHostName(machine, host, sizeof(host)) != 1)
        return -1;
    KWPI_Session session(0, 0);
    const size_t length = strlen(host);
    // The copy includes the terminator, so hostName must have room for length + 1 bytes.
    memcpy(hostName, host, length + 1);
    *port = static_cast<int>(session.getEMCPort());
    return static_cast<int>(length);
}

bool lnNoteXMLRecallerActual::ExtractStubData(StubDataStruct* stub)
{
    if (stub == nullptr) {
        Log("ExtractStubData", 1, "Error: invalid parameters passed in.");
        return false;
    }
    // Cleared first so that the field of any token the stub lacks stays an empty string.
    memset(stub, 0, sizeof(*stub));
    char text[kStubBufferSize] = {};
    // An empty item also gives length 0 and is treated as a read failure.
    uint16_t length = NSFItemGetText(m_note, "StubData", text, static_cast<uint16_t>(sizeof(text)));
    if (length == 0) {
        Log("ExtractStubData", 1,
            "Error: there was a problem getting the stub field. NSFItemGetText(...) returned: [%d]",
            static_cast<int>(length));
        return false;
    }
    Log("ExtractStubData", 3, "%s", text);

    // Runs of separators count as one, and separators at either end make no token.
    std::string tokens[13];
    int number = 0;
    for (const char* at = text; *at != '\0' && number < 12;) {
        if (*at == '?') {
            ++at;
            continue;
        }
        const char* end = strchr(at, '?');
        size_t size = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        tokens[++number].assign(at, size);
        at += size;
    }

    struct {
        int number;
        char* field;
    } const kept[] = {{4, stub->token4}, {6, stub->token6}, {7, stub->token7}, {8, stub->token8}};
    for (const auto& token : kept) {
        if (!CopyToken(token.field, kShortTokenSize, tokens[token.number])) {
            Log("ExtractStubData", 1, "Error: stub token %d is longer than %d characters.", token.number,
                static_cast<int>(kShortTokenSize - 1));
            // Cleared again so the caller never gets a stub filled with only some of its tokens.
            memset(stub, 0, sizeof(*stub));
            return false;
        }
    }

    std::string token12 = tokens[12];
    if (!token12.empty() && token12[0] == ':') {
        Log("ExtractStubData", 3, "10.0 stub");
        std::string decoded = base64_decode_notes(token12.substr(1));
        // Assigning through c_str() cuts the decoded text at its first NUL byte.
        token12.assign(decoded.c_str());
        Log("ExtractStubData", 3, "stubdata:%s", token12.c_str());
    } else {
        Log("ExtractStubData", 3, "9.0 stub");
    }
    // The stub holds at most 1023 characters and cleaning never lengthens a token.
    CopyToken(stub->token12, sizeof(stub->token12), CleanToken12(token12));
    return true;
}

void lnNoteXMLRecallerActual::SetLimitReaderForTest(LimitReader reader)
{
    s_limitReader.store(reader);
}

void lnNoteXMLRecallerActual::ResetUlimitForTest()
{
    s_ulimitApplied.store(false);
}

void lnNoteXMLRecallerActual::SetStagingPathForTest(const char* path)
{
    snprintf(m_stagingPath, sizeof(m_stagingPath), "%s", path != nullptr ? path : "");
}

const char* lnNoteXMLRecallerActual::LoadNotesError(STATUS status)
{
    m_errorText[0] = '\0';
    // Only the low 14 bits of the status are passed to OSLoadString; the text is empty when
    // nothing is loaded.
    OSLoadString(0, static_cast<STATUS>(status & 0x3FFF), m_errorText, static_cast<uint16_t>(sizeof(m_errorText)));
    return m_errorText;
}
