// The Notes stub: the "StubData" item that the archiving run wrote into a document in place of its
// content. The input is the item's text (up to its first NUL, as a text item holds it); it is read
// into the recall's tokens as a recall does, every line the reader reports being formatted as the
// host's log does. The base64 decoder of the newer format gets the whole input as well.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "OwnFolder.h"
#include "notes_test.h"
#include "recall/lnNoteXMLRecallerActual.h"

namespace {

void Log(const char*, unsigned long, const char* format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    kwfuzz::UseOwnRegistry();
    const std::string input(reinterpret_cast<const char*>(data), size);
    base64_decode_notes(input);

    notes_test_reset();
    const DBHANDLE database = notes_test_create_database("R1");
    ORIGINATORID originator{};
    originator.File.Innards[0] = 0x11;
    const NOTEHANDLE note = notes_test_create_note(database, &originator);
    notes_test_set_text_item(note, "StubData", input.c_str());
    lnNoteXMLRecallerActual recaller;
    if (!recaller.Initialize(database, note, 42, Log, "Instance001", "", nullptr))
        return 0;
    StubDataStruct stub;
    recaller.ExtractStubData(&stub);
    notes_test_reset();
    return 0;
}
