#include "events/EvLookupLocale.h"

#include <cstring>

#include "events/EvEvent.h"
#include "foundation/KwEntryGuard.h"

namespace {

// The first row of table with the code, null when none (also for a null table).
const LookupLocaleMsg* FindLocaleRow(const LookupLocaleMsg* table, int code)
{
    if (table == nullptr)
        return nullptr;
    const int64_t wanted = code;
    for (const LookupLocaleMsg* row = table; row->msgId != 0; ++row) {
        if (row->code == wanted)
            return row;
    }
    return nullptr;
}

// Names are formatted through an event object of the call's own: it holds no pending argument, so
// the text comes out with none, and the caller's thread keeps whatever it pushed on its own objects.
class LocaleFormatter {
public:
    explicit LocaleFormatter(unsigned long locale) { m_event.setLocaleId(locale); }

    void Format(unsigned long messageId, char* buf, unsigned size)
    {
        // Locale 0 asks evPrintf for the object's locale, which is the one set above.
        m_event.evPrintf(messageId, buf, size, 0UL);
    }

private:
    EvEvent m_event;
};

}  // namespace

char* lookupTypeLocale(const LookupLocaleMsg* table, int code, char* buf, unsigned size, unsigned long locale)
{
    return KwGuardEntry("lookupTypeLocale", KwEntryEmptyText{buf, size}, [&]() -> char* {
        const LookupLocaleMsg* row = FindLocaleRow(table, code);
        if (row == nullptr)
            return buf;
        LocaleFormatter(locale).Format(static_cast<unsigned long>(row->msgId), buf, size);
        return buf;
    });
}

char* getOpTypeNameLocalized(int code, char* buf, unsigned size, unsigned long locale)
{
    return KwGuardEntry("getOpTypeNameLocalized", KwEntryEmptyText{buf, size}, [&]() -> char* {
        return lookupTypeLocale(localizedOpTypes, code, buf, size, locale);
    });
}

char* getJobStateNameLocalized(int code, char* buf, unsigned size, unsigned long locale)
{
    return KwGuardEntry("getJobStateNameLocalized", KwEntryEmptyText{buf, size}, [&]() -> char* {
        return lookupTypeLocale(localizedJobStates, code, buf, size, locale);
    });
}

char* getOvReportName(int code, char* buf, unsigned size, unsigned long locale)
{
    return KwGuardEntry("getOvReportName", KwEntryEmptyText{buf, size}, [&]() -> char* {
        return lookupTypeLocale(ovReportTypes, code, buf, size, locale);
    });
}

char* getBkpLevelName(int level, char* buf, unsigned size, unsigned long locale)
{
    return KwGuardEntry("getBkpLevelName", KwEntryEmptyText{buf, size}, [&]() -> char* {
        if (buf == nullptr)
            return buf;
        memset(buf, 0, size);
        for (const LookupLevelMsg* row = bkpLevelMsgs; row->msgId != 0; ++row) {
            if (row->level == level) {
                LocaleFormatter(locale).Format(row->msgId, buf, size);
                break;
            }
        }
        return buf;
    });
}

void getOpTypesList(std::vector<IdName>& out, unsigned long locale)
{
    KwGuardVoidEntry("getOpTypesList", [&] {
        LocaleFormatter formatter(locale);
        char text[sizeof(IdName::name)];
        for (const LookupLocaleMsg* row = localizedOpTypes; row->msgId != 0; ++row) {
            text[0] = '\0';
            formatter.Format(static_cast<unsigned long>(row->msgId), text, sizeof text);
            IdName entry{};
            entry.id = static_cast<uint32_t>(row->code);
            // At most 1,023 characters, so that the entry's name stays terminated.
            memcpy(entry.name, text, strnlen(text, sizeof entry.name - 1));
            out.push_back(entry);
        }
    });
}
