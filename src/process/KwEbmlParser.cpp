/*
 * Runs the shared element walk over the parser's own cursor and end, and turns a nonzero walk code
 * and its text into an integer-kind CJyError.
 */
#include "process/KwEbmlParser.h"

#include "foundation/FXErrorUtil.h"

CJyError KwEbmlParser::parseMsg(int id, KW_EBML_VAR_TYPE type, void* destination, ...)
{
    char errtext[KW_EBML_ERRTEXT_SIZE] = "";
    va_list more;
    va_start(more, destination);
    const int rc = kw_ebml_walk(KW_EBML_READER_OBJECT, &cursor, end, id, type, destination, more, errtext);
    va_end(more);
    if (rc == 0)
        return CJyError::Success();
    return FXErrorUtil::ErrorInt(FXLOC, rc, "%s", errtext);
}
