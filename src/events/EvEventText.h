#pragma once
// The text of an event from its message id and the arguments pending for it: the checks of the
// argument count against the catalogue, the expansion of placeholders whose argument is itself a
// message id (conversion "%a" or "%A"), and the substitution of the remaining arguments.
//
// EvEvent's formatters and its sender run on these with the calling thread's pending list; the
// functions here only read and rearrange the list they are given and log through the handle they
// are given. None of them throws.
#include <string>
#include <vector>

#include "events/ArgumentInfo.h"
#include "log/EvDebug.h"

// The result of comparing the pending arguments with the number the catalogue gives.
struct EvArgCountCheck {
    enum Result { Agrees, CatalogueProblem, Mismatch };
    Result result = Agrees;
    // The error line of a catalogue problem or of a mismatch (logged already).
    std::string line;
};

// How a mismatch is judged and reported.
struct EvArgCountRules {
    // The function name of the log lines.
    const char* function;
    // A text that holds "%a" (and "%A", with acceptUpperA) embeds other messages, so its count of
    // arguments cannot be compared; nested ids are ignored when this is null.
    const char* text;
    bool acceptUpperA;
    // The second field of the mismatch line ("" when null).
    const char* quoted;
};

// Compares the number of arguments in pending (null for none) with the catalogue's count of
// messageId. A count the catalogue cannot give logs "MsgId[0x%08x]: Message number out of
// bounds." (-2), "MsgId[0x%08x]: Catalog does not exist or Args table does not exist." (-1) or
// "MsgId[0x%08x]: Args Table corrupt." (-3) as an error. A different count (unless the text embeds
// messages) logs every pending argument as "MsgId[0x%08x], Arg[<n>] = [<value>]", then
// "[MsgId[0x%08x][%s]: [%lu] Args Pushed, [%lu] Args expected.".
EvArgCountCheck EvCheckArgumentCount(EvDebug& log, unsigned long messageId, ArgumentInfo* pending,
                                     const EvArgCountRules& rules);

// The message id an argument carries: the signed 16-bit value for kind 3, the unsigned 16-bit one
// for kind 4, the first 32 bits of the data, zero-extended, for kinds 5 to 10. False and id 0 for
// kinds 1, 2, 11, 12 and 13 (and any other); false with id untouched for a null argument.
bool EvMsgIdFromArgument(const ArgumentInfo* arg, long long& id);

// The unsubstituted text of a message: its own in the locale, else the text of 0x02000008
// ("Unknown Event [^1%lu].") in the locale; null, with the error "Unknown event [%lld]" logged
// under "EvEvent::getCachedEvMsgFormat", when neither exists. The text is constant.
const char* EvCachedMsgFormat(EvDebug& log, long long messageId, unsigned long locale);

// Formats messageId with the pending arguments into buffer (size bytes, always terminated) in
// the locale (resolved by the caller). pending is only read; the result says whether the event
// consumed it (true: the caller frees the pending data) or whether it stays for the next event
// (false: the text is unknown, or an embedded message id is wrong or unknown; the buffer then
// holds the fallback or error text).
bool EvFormatEventText(EvDebug& log, unsigned long messageId, ArgumentInfo* pending, char* buffer,
                       unsigned size, unsigned long locale);

// Builds the combined format of messageId with the texts of the message ids among the pending
// arguments spliced in, without substituting values; every embedded id is appended to nestedIds
// and its argument leaves the pending list, so that pending (replaced on success) holds the
// values of the combined format in order. hasRecord says whether the calling thread has pending
// data at all. Errors are logged under "EvExternal::constructEvMsgFmtString" and give false with
// pending untouched.
bool EvConstructFormat(EvDebug& log, long long messageId, unsigned long locale, bool hasRecord,
                       ArgumentInfo*& pending, std::vector<long long>& nestedIds, std::string& format);

// Removes the argument at position (from 1) of the list and frees it; the list moves on to the
// second node when the first goes (null when it was the only one). False when there is no such
// position.
bool EvRemoveArgument(ArgumentInfo*& list, int position);
