#pragma once
// The formatted text of the KwException that a body throws.
#include <string>

#include "foundation/KwException.h"

// "<function>(): <message>" of the KwException body throws; "no exception" when it throws none.
template <typename Body>
std::string Thrown(Body body)
{
    try {
        body();
    } catch (const KwException& e) {
        return e.formatError();
    }
    return "no exception";
}
