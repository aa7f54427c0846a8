// The annotation kinds of a field's annotation block, by their tag IDs in the schema subsystem
// Annotation.
#include <vector>

#include "messages/XMLDecoder.h"

bool XMLDecoder::FillAnnotationIds(const FieldDef& field, std::vector<unsigned long>& ids)
{
    const unsigned length = AnnotationBlockLength(field);
    if (length <= 2)
        return false;
    const unsigned char* block = field.annotations;
    if ((block[2] >> 4) != 0)
        ids.push_back(0x1B641EBBu);  // Password
    if ((block[2] & 0x08) != 0)
        ids.push_back(0x1B385DE0u);  // KWTime
    if ((block[2] & 0x04) != 0)
        ids.push_back(0x1BB90AD5u);  // Suppress
    if ((block[2] & 0x03) != 0)
        ids.push_back(0x1BF87826u);  // XDate
    if (length != 3) {
        static const unsigned long kSecond[8] = {0x1B67D775u, 0x1BC1F598u, 0x1B84A2E7u, 0x1B897422u,
                                                 0x1B27B94Du, 0x1B58E53Eu, 0x1BA39E50u, 0x1B47DDC3u};
        for (int bit = 7; bit >= 0; --bit) {
            if ((block[3] >> bit) & 1)
                ids.push_back(kSecond[7 - bit]);
        }
        if (length >= 5 && (block[4] & 0x80) != 0)
            ids.push_back(0x1BB739CEu);  // MarkAsCDATA
    }
    return true;
}
