#include "events/EvEventText.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "events/EvArgumentFormat.h"
#include "events/EvGetLocText.h"
#include "foundation/FXString.h"

namespace {

// The text that stands for every id without one of its own: "Unknown Event [^1%lu]."
constexpr unsigned long kUnknownEventId = 0x02000008;
// The most of a nested message's text that is spliced in.
constexpr size_t kNestedTextMax = 1022;

const char kConstructFunction[] = "EvExternal::constructEvMsgFmtString";
const char kPrintfFunction[] = "EvEvent::evPrintf";

// The text of id itself: in the locale, else in English; null when it has none.
const char* OwnText(unsigned long id, unsigned long locale)
{
    const char* text = EvGetTextRaw(id, static_cast<int>(locale));
    return text != nullptr ? text : EvGetTextRaw(id, 0);
}

// Message ids print as the 32-bit values they are on the wire.
long AsSigned(unsigned long id)
{
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(id)));
}

std::string Tag(int position)
{
    return FXString::Format("^%d%%", position);
}

// Replaces, for k = first, first + 1, ..., the placeholder tag of position k by that of position
// k + shift, each search starting right after the previous replacement; stops at the first k not
// found. An anchor offset moves with the replacements before it. The number of tags replaced.
int Renumber(std::string& text, int first, int shift, size_t* anchor = nullptr)
{
    size_t from = 0;
    int replaced = 0;
    for (int k = first;; ++k) {
        const std::string tag = Tag(k);
        const char* at = FindTag(text.c_str() + from, tag.c_str());
        if (at == nullptr)
            return replaced;
        const size_t offset = static_cast<size_t>(at - text.c_str());
        const std::string renumbered = Tag(k + shift);
        text.replace(offset, tag.size(), renumbered);
        if (anchor != nullptr && offset < *anchor)
            *anchor = *anchor + renumbered.size() - tag.size();
        from = offset + renumbered.size();
        ++replaced;
    }
}

// Splices nested, the text of the message id at position n, into working: the nested text's
// placeholders take positions n, n + 1, ..., the later placeholders of working move up behind
// them, and the id's argument leaves the pending list.
void Expand(std::string& working, std::string nested, int n, ArgumentInfo*& pending)
{
    const int added = Renumber(nested, 1, n - 1);
    const std::string tag = Tag(n);
    const char* at = FindTag(working.c_str(), tag.c_str());
    if (at != nullptr) {
        // The tag and its one conversion letter go first, so that a later placeholder renumbered
        // down to position n can never be taken for it.
        size_t offset = static_cast<size_t>(at - working.c_str());
        working.erase(offset, tag.size() + 1);
        Renumber(working, n + 1, added - 1, &offset);
        working.insert(offset, nested);
    }
    EvRemoveArgument(pending, n);
}

// Cuts text to at most limit bytes. A placeholder tag that the cut would split (a '^', digits,
// '%' and conversion letters running past the cut) is dropped whole, so that no half tag is ever
// taken for a placeholder of another position.
void CutWorkingText(std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return;
    size_t cut = limit;
    size_t at = cut;
    while (at > 0 && isalpha(static_cast<unsigned char>(text[at - 1])))
        --at;
    const size_t letters = cut - at;
    const bool percent = at > 0 && text[at - 1] == '%';
    if (percent)
        --at;
    const size_t digitsEnd = at;
    while (at > 0 && isdigit(static_cast<unsigned char>(text[at - 1])))
        --at;
    if (digitsEnd > at && at > 0 && text[at - 1] == '^') {
        const bool whole = percent && letters > 0 && !isalpha(static_cast<unsigned char>(text[cut]));
        if (!whole)
            cut = at - 1;
    }
    text.resize(cut);
}

// The argument at position (from 1), null past the end.
ArgumentInfo* At(ArgumentInfo* list, int position)
{
    if (list == nullptr || list->length == 0)
        return nullptr;
    ArgumentInfo* node = list;
    for (int i = 1; node != nullptr && i < position; ++i)
        node = node->Next();
    return node;
}

int Count(const ArgumentInfo* list)
{
    return list == nullptr ? 0 : list->NoOfArgs();
}

// The first position n from 1 whose placeholder in text has the conversion letter a or A and
// whose argument exists; 0 when there is none. The scan stops at the first position without a
// placeholder.
int NextNestedPosition(const std::string& text, const ArgumentInfo* pending)
{
    const int available = Count(pending);
    for (int n = 1; n <= available; ++n) {
        const std::string tag = Tag(n);
        const char* at = FindTag(text.c_str(), tag.c_str());
        if (at == nullptr)
            return 0;
        const char letter = at[tag.size()];
        if (letter == 'a' || letter == 'A')
            return n;
    }
    return 0;
}

// A deep copy of the pending list, null when it holds nothing.
ArgumentInfo* Copy(ArgumentInfo* pending)
{
    if (pending == nullptr || pending->length == 0)
        return nullptr;
    return new ArgumentInfo(pending);
}

// The unknown-event text of the locale into buffer; "Unknown event [<id>]" (logged) when even
// that is missing.
void WriteUnknown(EvDebug& log, unsigned long messageId, char* buffer, unsigned size, unsigned long locale)
{
    const char* unknown = OwnText(kUnknownEventId, locale);
    if (unknown != nullptr) {
        CopyCut(buffer, size, unknown);
        return;
    }
    snprintf(buffer, size, "Unknown event [%ld]", AsSigned(messageId));
    log.Error(kPrintfFunction, "%s", buffer);
}

}  // namespace

EvArgCountCheck EvCheckArgumentCount(EvDebug& log, unsigned long messageId, ArgumentInfo* pending,
                                     const EvArgCountRules& rules)
{
    EvArgCountCheck check;
    const unsigned int id = static_cast<uint32_t>(messageId);
    const int expected = EvGetTextArgCount(messageId);
    const char* problem = nullptr;
    if (expected == -2)
        problem = "MsgId[0x%08x]: Message number out of bounds.";
    else if (expected == -1)
        problem = "MsgId[0x%08x]: Catalog does not exist or Args table does not exist.";
    else if (expected == -3)
        problem = "MsgId[0x%08x]: Args Table corrupt.";
    if (problem != nullptr) {
        check.result = EvArgCountCheck::CatalogueProblem;
        check.line = FXString::Format(problem, id);
        log.Error(rules.function, "%s", check.line.c_str());
        return check;
    }
    const int pushed = Count(pending);
    if (pushed == expected)
        return check;
    if (rules.text != nullptr &&
        (strstr(rules.text, "%a") != nullptr || (rules.acceptUpperA && strstr(rules.text, "%A") != nullptr)))
        return check;
    int position = 1;
    for (ArgumentInfo* node = pushed > 0 ? pending : nullptr; node != nullptr; node = node->Next(), ++position) {
        char scratch[32];
        log.Error(rules.function, "MsgId[0x%08x], Arg[%d] = [%s]", id, position, sArgInfo(node, scratch));
    }
    check.result = EvArgCountCheck::Mismatch;
    check.line = FXString::Format("[MsgId[0x%08x][%s]: [%lu] Args Pushed, [%lu] Args expected.", id,
                                  rules.quoted != nullptr ? rules.quoted : "", static_cast<unsigned long>(pushed),
                                  static_cast<unsigned long>(expected));
    log.Error(rules.function, "%s", check.line.c_str());
    return check;
}

bool EvMsgIdFromArgument(const ArgumentInfo* arg, long long& id)
{
    if (arg == nullptr)
        return false;
    switch (arg->kind) {
    case 3: {
        int16_t value;
        memcpy(&value, arg->data, sizeof value);
        id = value;
        return true;
    }
    case 4: {
        uint16_t value;
        memcpy(&value, arg->data, sizeof value);
        id = value;
        return true;
    }
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10: {
        uint32_t value;
        memcpy(&value, arg->data, sizeof value);
        id = value;
        return true;
    }
    default:
        id = 0;
        return false;
    }
}

const char* EvCachedMsgFormat(EvDebug& log, long long messageId, unsigned long locale)
{
    const unsigned long id = static_cast<uint32_t>(messageId);
    const char* text = EvGetTextRaw(id, static_cast<int>(locale));
    if (text == nullptr)
        text = EvGetTextRaw(kUnknownEventId, static_cast<int>(locale));
    if (text == nullptr)
        log.Error("EvEvent::getCachedEvMsgFormat", "Unknown event [%lld]", messageId);
    return text;
}

bool EvFormatEventText(EvDebug& log, unsigned long messageId, ArgumentInfo* pending, char* buffer,
                       unsigned size, unsigned long locale)
{
    if (buffer == nullptr || size == 0)
        return false;
    const char* text = OwnText(messageId, locale);
    if (text == nullptr) {
        WriteUnknown(log, messageId, buffer, size, locale);
        return false;
    }
    CopyCut(buffer, size, text);

    // The count check reads the caller's list; the expansions work on a copy, so that a failure
    // half-way leaves the pending arguments as the caller pushed them.
    const EvArgCountCheck check =
        EvCheckArgumentCount(log, messageId, pending, EvArgCountRules{kPrintfFunction, buffer, false, buffer});
    if (check.result != EvArgCountCheck::Agrees)
        CopyCut(buffer, size, check.line.c_str());

    ArgumentInfo* working = Copy(pending);
    std::string current = buffer;
    for (int n = NextNestedPosition(current, working); n != 0; n = NextNestedPosition(current, working)) {
        long long nestedId = 0;
        if (!EvMsgIdFromArgument(At(working, n), nestedId)) {
            snprintf(buffer, size, "Wrong event id argument type at position %d message id [%d]", n,
                     static_cast<int>(AsSigned(messageId)));
            log.Error(kPrintfFunction, "%s", buffer);
            delete working;
            return false;
        }
        const char* nested = OwnText(static_cast<unsigned long>(nestedId), locale);
        if (nested == nullptr) {
            WriteUnknown(log, messageId, buffer, size, locale);
            delete working;
            return false;
        }
        Expand(current, std::string(nested, strnlen(nested, kNestedTextMax)), n, working);
        CutWorkingText(current, size - 1);
    }
    CopyCut(buffer, size, current.c_str());

    int position = 1;
    for (ArgumentInfo* node = working; node != nullptr && node->length != 0; node = node->Next(), ++position)
        formatMessageString(buffer, size, node, position);
    delete working;
    return true;
}

bool EvConstructFormat(EvDebug& log, long long messageId, unsigned long locale, bool hasRecord,
                       ArgumentInfo*& pending, std::vector<long long>& nestedIds, std::string& format)
{
    const char* text = EvCachedMsgFormat(log, messageId, locale);
    if (text == nullptr) {
        log.Error(kConstructFunction, "No event message found for given MsgId[0x%08llx] in locale %lu\n",
                  static_cast<unsigned long long>(messageId), locale);
        return false;
    }
    format = text;
    if (!hasRecord) {
        log.Error(kConstructFunction, "No arguments found in current thread param arglist");
        return false;
    }
    const unsigned long id = static_cast<uint32_t>(messageId);
    const EvArgCountCheck check =
        EvCheckArgumentCount(log, id, pending, EvArgCountRules{kConstructFunction, text, true, text});
    if (check.result != EvArgCountCheck::Agrees)
        return false;
    if (Count(pending) == 0)
        return true;

    ArgumentInfo* working = Copy(pending);
    for (int n = NextNestedPosition(format, working); n != 0; n = NextNestedPosition(format, working)) {
        long long nestedId = 0;
        if (!EvMsgIdFromArgument(At(working, n), nestedId)) {
            log.Error(kConstructFunction, "Wrong event id argument type at position %d message id [0x%08llx]", n,
                      static_cast<unsigned long long>(messageId));
            delete working;
            return false;
        }
        nestedIds.push_back(nestedId);
        const char* nested = EvCachedMsgFormat(log, nestedId, locale);
        if (nested == nullptr) {
            log.Error(kConstructFunction,
                      "Wrong event id argument type at position %d message id [0x%08llx] inner message id "
                      "[0x%08llx]",
                      n, static_cast<unsigned long long>(messageId), static_cast<unsigned long long>(nestedId));
            delete working;
            return false;
        }
        Expand(format, nested, n, working);
    }
    delete pending;
    pending = working;
    return true;
}

bool EvRemoveArgument(ArgumentInfo*& list, int position)
{
    ArgumentInfo* node = position < 1 ? nullptr : At(list, position);
    if (node == nullptr)
        return false;
    ArgumentInfo* next = node->Next();
    LL_HEADER* previous = node->link.prev;
    if (next != nullptr)
        next->link.prev = node == list ? nullptr : previous;
    if (node == list)
        list = next;
    else
        previous->next = next != nullptr ? &next->link : nullptr;
    node->link.next = nullptr;
    node->link.prev = nullptr;
    delete node;
    return true;
}
