// The registry subtree record: a key with its values and subkeys as another process of the suite
// (or an installer) exported it. The input is one record, imported into an empty key of a store
// of the target's own and then exported again, as a copy between two keys does.
#include <cstdint>

#include "OwnFolder.h"
#include "base/KwByteStream.h"
#include "base/KwRegKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    const std::string& base = kwfuzz::UseOwnRegistry();
    // Each input starts from an empty key: what an earlier input wrote must not steer this one.
    KwRegKey::delKey(base, "Imported");
    KwRegKey key(false);
    key.open("Imported", false);
    KwMemoryByteStream in(data, static_cast<int>(size));
    in.seek(0, 0);
    if (key.decode(in) != 0)
        return 0;
    KwMemoryByteStream out;
    key.encode(out);
    return 0;
}
