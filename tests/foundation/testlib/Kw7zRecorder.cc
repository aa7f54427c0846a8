// A stand-in archive handler for the front end's tests: it records every record it is handed
// and answers with the result and texts the test chose.
#include <string>

#include "foundation/C7zCompressionParams.h"

namespace {

struct Recorder {
    std::wstring commandLine;
    bool hadListing = false;
    bool hadValues = false;
    size_t valueCount = 0;
    int result = 0;
    std::string errorText;
    std::wstring wideErrorText;
    int calls = 0;
};

Recorder& State()
{
    static Recorder recorder;
    return recorder;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Handle7zCompression(CompressionParams* params)
{
    Recorder& recorder = State();
    ++recorder.calls;
    recorder.commandLine = params->commandLine;
    recorder.hadListing = params->listing != nullptr;
    recorder.hadValues = params->namedValues != nullptr;
    recorder.valueCount = params->namedValues != nullptr ? params->namedValues->size() : 0;
    if (params->listing != nullptr && recorder.result == 0) {
        C7zListEntry folder;
        folder.name = L"d\u00e9j\u00e0";
        folder.mode = 040755;
        folder.type = "D";
        params->listing->push_back(folder);
        C7zListEntry file;
        file.name = L"d\u00e9j\u00e0/f";
        file.sizeLow = 5;
        file.sizeHigh = 1;
        file.mode = 0100644;
        file.type = "F";
        params->listing->push_back(file);
    }
    params->errorText = recorder.errorText;
    params->wideErrorText = recorder.wideErrorText;
    return recorder.result;
}

// The answer of every later call.
extern "C" __attribute__((visibility("default"))) void Kw7zRecorderAnswer(int result, const char* text,
                                                                         const wchar_t* wideText)
{
    Recorder& recorder = State();
    recorder.result = result;
    recorder.errorText = text;
    recorder.wideErrorText = wideText;
}

// What the last call was handed; returns the number of calls so far.
extern "C" __attribute__((visibility("default"))) int Kw7zRecorderLast(std::wstring* commandLine, bool* hadListing,
                                                                      bool* hadValues, size_t* valueCount)
{
    Recorder& recorder = State();
    *commandLine = recorder.commandLine;
    *hadListing = recorder.hadListing;
    *hadValues = recorder.hadValues;
    *valueCount = recorder.valueCount;
    return recorder.calls;
}
