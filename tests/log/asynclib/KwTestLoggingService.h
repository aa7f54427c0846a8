#pragma once
// The test stand-in of the asynchronous logging library: it records every call of its two entry
// points and answers with a result the test chooses.
#include <string>
#include <vector>

struct KwTestAsyncCall {
    std::string entry;
    std::string appName;
    std::string logDirectory;
    int debugLevel;
    int lineFlag;
    int constant;
    std::string line;
};

struct KwTestAsyncState {
    // What the entry points answer.
    int result = 1;
    std::vector<KwTestAsyncCall> calls;
    // Called with the line from inside the entry point, before it answers (may be null).
    void (*reenter)(const std::string& line) = nullptr;
};

// Exported by the library; the tests reach it with dlsym.
extern "C" KwTestAsyncState* KwTestAsync_State();
