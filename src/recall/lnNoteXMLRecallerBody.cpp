// The error text that takes the place of a stubbed document's Body when its recall failed.
#include <cstdio>
#include <cstring>

#include "recall/lnNoteXMLRecallerActual.h"

// Replaces the note's Body with one line of error text and saves the note. Any other code, such as
// the 101 that Exchange passes when no reply came, gets the generic retry text. Each failing step
// loads the Notes error text into m_errorText, logs it and returns false, leaving later steps
// undone.
bool lnNoteXMLRecallerActual::SendErrorMsgToNoteBody(int code)
{
    static const char kBody[] = "Body";
    const uint16_t bodyNameLength = static_cast<uint16_t>(strlen(kBody));

    // A note without a Body skips the delete, and the new Body is simply added. An existing Body
    // is removed first, so the stub's own content does not remain beside the error text.
    if (NSFItemInfo(m_note, kBody, bodyNameLength, nullptr, nullptr, nullptr, nullptr) == NOERROR) {
        STATUS status = NSFItemDelete(m_note, kBody, bodyNameLength);
        if (status != NOERROR) {
            LoadNotesError(status);
            Log("SendErrorMsgToNoteBody", 1,
                "Error: unable to remove body from note [%d]. NSFItemDelete(...) returned: [%d]. Resulting error "
                "string: [%s].",
                static_cast<int>(m_noteId), static_cast<int>(status), m_errorText);
            return false;
        }
    }

    // Both messages are shorter than 128 bytes, so snprintf never cuts them.
    char text[128];
    if (code == DMR_E_DATA_ERASED)
        snprintf(text, sizeof(text), "%s", "Document has been erased from backed up media, cannot be recovered.");
    else
        snprintf(text, sizeof(text), "%s", "Error in recalling Note. Please try again\n");

    MEMHANDLE item = 0;
    uint32_t itemSize = 0;
    // itemSize starts at the empty item's size. Each appended line grows it, and
    // MailAddBodyItemExt needs the final value.
    STATUS status = MailCreateBodyItem(&item, &itemSize);
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("SendErrorMsgToNoteBody", 1,
            "Error: failed to create new body for note [%d]. MailCreateBodyItem(...) returned: [%d]. Resulting error "
            "string: [%s].",
            static_cast<int>(m_noteId), static_cast<int>(status), m_errorText);
        return false;
    }
    status = MailAppendBodyItemLine(item, &itemSize, text, static_cast<uint16_t>(strlen(text)));
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("SendErrorMsgToNoteBody", 1,
            "Error: failed to add localized error message to note's body field. MailAppendBodyItemLine(...) "
            "returned: [%d]. Resulting error string: [%s].",
            static_cast<int>(status), m_errorText);
        return false;
    }
    status = MailAddBodyItemExt(m_note, item, itemSize, nullptr);
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("SendErrorMsgToNoteBody", 1,
            "Error: failed to append new body (containing error message) to body of note: [%d]. "
            "MailAddBodyItemExt(...) returned: [%d]. Resulting error string: [%s].",
            static_cast<int>(m_noteId), static_cast<int>(status), m_errorText);
        return false;
    }
    // Until this update, the changed Body exists only in the open note, not in the database.
    status = NSFNoteUpdate(m_note, 0);
    if (status != NOERROR) {
        LoadNotesError(status);
        Log("SendErrorMsgToNoteBody", 1,
            "Error: unable to save note [%d]. NSFNoteUpdate(...) returned: [%d]. Resulting error string: [%s].",
            static_cast<int>(m_noteId), static_cast<int>(status), m_errorText);
        return false;
    }
    return true;
}
