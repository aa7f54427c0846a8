// The launcher daemon's replies: each message the daemon sends is read by the plain element
// reader with the wanted elements of that reply (challenge, acknowledgement, process id, exit),
// and by the object reader with every value kind and nested containers, as the other readers of
// this encoding use it. What a reader stores is read back, so that a text without its NUL or a
// block past the message shows.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "process/KwEbml.h"
#include "process/KwEbmlParser.h"

namespace {

volatile size_t sink;

void Touch(const kw_ebml_blob& blob)
{
    if (blob.data == nullptr)
        return;
    size_t sum = 0;
    for (int32_t i = 0; i < blob.length; ++i)
        sum += static_cast<unsigned char>(blob.data[i]);
    sink = sum;
}

void Touch(const char* text)
{
    if (text != nullptr)
        sink = strlen(text);
}

void LauncherReplies(const uint8_t* data, size_t size)
{
    const int32_t length = static_cast<int32_t>(size);
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, data, length);
    kw_ebml_blob challenge{nullptr, 0};
    kw_ebml_parse(&ctx, 1, KW_EBML_BLOB, &challenge, 0);
    Touch(challenge);

    int32_t ack = 0;
    kw_ebml_parse(&ctx, 13, KW_EBML_INT32, &ack, 0);

    int64_t pid = 0;
    const char* error = nullptr;
    kw_ebml_parse(&ctx, 14, KW_EBML_INT64, &pid, 15, KW_EBML_STRING, &error, 0);
    Touch(error);

    int32_t status = 0;
    kw_ebml_blob out{nullptr, 0};
    kw_ebml_blob err{nullptr, 0};
    kw_ebml_parse(&ctx, 16, KW_EBML_INT32, &status, 17, KW_EBML_BLOB, &out, 18, KW_EBML_BLOB, &err, 0);
    Touch(out);
    Touch(err);
    Touch(ctx.errtext);
}

// Every kind, with element 1 a container read the same way, up to a few levels deep.
void ObjectReader(KwEbmlParser& parser, int depth)
{
    KwEbmlParser inner;
    int8_t small = 0;
    int16_t half = 0;
    int32_t word = 0;
    uint32_t unsignedWord = 0;
    int64_t wide = 0;
    const char* text = nullptr;
    kw_ebml_blob blob{nullptr, 0};
    unsigned char uuid[16];
    parser.parseMsg(1, KW_EBML_CONTAINER, &inner, 2, KW_EBML_INT8, &small, 3, KW_EBML_INT16, &half, 4,
                    KW_EBML_INT32, &word, 5, KW_EBML_UINT32, &unsignedWord, 6, KW_EBML_INT64, &wide, 7,
                    KW_EBML_STRING, &text, 8, KW_EBML_BLOB, &blob, 9, KW_EBML_UUID, uuid, 10, KW_EBML_NONE,
                    nullptr, 0);
    Touch(text);
    Touch(blob);
    if (inner.begin != nullptr && depth < 4)
        ObjectReader(inner, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    LauncherReplies(data, size);
    KwEbmlParser parser;
    parser.begin = reinterpret_cast<const char*>(data);
    parser.cursor = parser.begin;
    parser.end = parser.begin + size;
    parser.length = static_cast<int32_t>(size);
    ObjectReader(parser, 0);
    return 0;
}
