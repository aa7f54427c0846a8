// The text formatters of EvEvent: message ids with the calling thread's pending arguments, in the
// object's locale.
#include <cstring>
#include <string>
#include <vector>

#include "events/EvEvent.h"
#include "events/EvEventText.h"
#include "events/EvGetLocText.h"

namespace {

const unsigned long kNoLocale = 0xFFFF;
// The scratch text of the std::string forms.
const unsigned int kTextSize = 16384;
const char kUnknownError[] = "Unknown Error";

// The locale a 64-bit value carries in its bits 48-63; 0 for the value 0.
unsigned long LocaleOf(long long value)
{
    // Only bits 48-63 are kept and the lower 48 bits are ignored, so 0x0409000000001234 gives
    // 0x0409.
    return value == 0 ? 0 : static_cast<unsigned long>((static_cast<unsigned long long>(value) >> 48) & 0xFFFF);
}

}  // namespace

unsigned long EvEvent::resolveLocale(unsigned long locale) const
{
    // A nonzero locale given by the caller wins. Otherwise the object's localeId is used, unless
    // it equals kNoLocale, which becomes 0. For example, locale 0 with localeId 0x0409 gives
    // 0x0409, and locale 0 with localeId 0xFFFF gives 0.
    if (locale != 0)
        return locale;
    return localeId == kNoLocale ? 0 : localeId;
}

const char* EvEvent::evPrintf(unsigned long messageId, char* buffer, unsigned int size, unsigned long locale)
{
    ThreadEventArgs* record = findCurrentThreadEventArgs();
    // The formatter gets the thread's pending arguments, or null if the thread has none. They are
    // removed only when it reports success, so after a failure they stay pending for the thread's
    // next call. The buffer is returned either way.
    if (EvFormatEventText(*this, messageId, record != nullptr ? record->args : nullptr, buffer, size,
                          resolveLocale(locale)))
        removeCurrentThreadEventArgs();
    return buffer;
}

const char* EvEvent::evPrintf(const EvMessageContainer* container, char* buffer, unsigned int size,
                              unsigned long locale)
{
    // Pending data is cleared before anything else, on the unknown path too. That way only the
    // container's own arguments and entity ids reach the formatter.
    deleteCurrentThreadArguments();
    if (container == nullptr || container->messageId == 0) {
        CopyCut(buffer, size, kUnknownError);
        return buffer;
    }
    AppendArguments(&container->arguments);
    setEventEntities(&container->entities);
    return evPrintf(static_cast<unsigned long>(container->messageId), buffer, size, locale);
}

bool EvEvent::evPrintf(unsigned long messageId, std::string& text, unsigned long locale)
{
    text.clear();
    // The scratch is one byte larger than the size passed on and starts zero-filled. Its last byte
    // therefore stays NUL whatever the formatter writes.
    std::vector<char> scratch(kTextSize + 1, '\0');
    evPrintf(messageId, scratch.data(), kTextSize, locale);
    if (scratch[0] != '\0')
        text = scratch.data();
    // The result is true only when the formatted text is non-empty.
    return !text.empty();
}

bool EvEvent::evPrintf(const EvMessageContainer* container, std::string& text, unsigned long locale)
{
    text.clear();
    if (container == nullptr || container->messageId == 0) {
        deleteCurrentThreadArguments();
        text = kUnknownError;
        // This returns false even though text now holds "Unknown Error", so callers cannot treat a
        // filled string as success.
        return false;
    }
    std::vector<char> scratch(kTextSize + 1, '\0');
    evPrintf(container, scratch.data(), kTextSize, locale);
    if (scratch[0] != '\0')
        text = scratch.data();
    return !text.empty();
}

const char* EvEvent::evPrintf(unsigned long messageId, char* buffer, unsigned int size, long long value)
{
    return evPrintf(messageId, buffer, size, LocaleOf(value));
}

const char* EvEvent::evPrintf(const EvMessageContainer* container, char* buffer, unsigned int size, long long value)
{
    return evPrintf(container, buffer, size, LocaleOf(value));
}

bool EvEvent::evPrintf(unsigned long messageId, std::string& text, long long value)
{
    return evPrintf(messageId, text, LocaleOf(value));
}

bool EvEvent::evPrintf(const EvMessageContainer* container, std::string& text, long long value)
{
    return evPrintf(container, text, LocaleOf(value));
}

const char* EvEvent::getCachedEvMsgFormat(long long messageId, unsigned long locale)
{
    return EvCachedMsgFormat(*this, messageId, resolveLocale(locale));
}

bool EvEvent::getMsgIDFromArgBuffer(ArgumentInfo* arg, long long& id)
{
    return EvMsgIdFromArgument(arg, id);
}

bool EvEvent::constructEvMsgFmtString(long long messageId, unsigned long locale, std::vector<long long>& nestedIds,
                                      std::string& format)
{
    ThreadEventArgs* record = findCurrentThreadEventArgs();
    // A typed null is used for the arguments. Whether the thread has a record at all is passed
    // separately as a flag.
    ArgumentInfo* none = nullptr;
    return EvConstructFormat(*this, messageId, resolveLocale(locale), record != nullptr,
                             record != nullptr ? record->args : none, nestedIds, format);
}
