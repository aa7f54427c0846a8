#pragma once
// A session whose back-end lends real transport buffers, as the send path borrows them, up to a
// limit of the test's choosing; and what a debug-log capture saw of one function.
#include <algorithm>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/SessionFixture.h"

namespace kwtest {

class LendingBackend : public FakeBackend {
public:
    struct Lending {
        uint32_t limit = 0;         // larger bodies are refused
        uint32_t headerBytes = 24;  // the header block lent beside the body
        int allocations = 0;
        std::vector<char> header;
        std::vector<char> data;
    };

    LendingBackend(Record& record, Lending& lending) : FakeBackend(record), m_lending(lending) {}

    CJyError AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data, Operation_e) override
    {
        ++m_lending.allocations;
        if (size > m_lending.limit)
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "cannot lend %u bytes", size);
        m_lending.header.assign(m_lending.headerBytes, 0);
        m_lending.data.resize(std::max<size_t>(size, m_lending.data.size()));
        data.header.block = m_lending.header.data();
        data.header.capacity = m_lending.headerBytes;
        data.data.block = m_lending.data.data();
        data.data.capacity = static_cast<uint32_t>(m_lending.data.size());
        return CJyError();
    }

private:
    Lending& m_lending;
};

// Texts of the captured lines that function wrote (level filter optional).
inline std::vector<std::string> LinesOf(CapturingDebugLog& log, const std::string& function)
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Lines())
        if (line.function == function)
            texts.push_back(line.text);
    return texts;
}

inline bool SawLine(CapturingDebugLog& log, const std::string& text)
{
    for (const CapturedLine& line : log.Lines())
        if (line.text == text)
            return true;
    return false;
}

inline size_t CountPrefix(const std::vector<std::string>& texts, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }));
}

}  // namespace kwtest
