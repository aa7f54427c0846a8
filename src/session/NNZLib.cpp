#include "session/NNZLib.h"

#include <zlib.h>

#include <list>

namespace {

constexpr size_t kPiece = 16384;

typedef std::list<std::string> Chunks;

// Appends the chunks to out after one reservation of their total size.
void AppendChunks(const Chunks& chunks, std::string& out)
{
    size_t total = out.size();
    for (const std::string& chunk : chunks)
        total += chunk.size();
    out.reserve(total);
    for (const std::string& chunk : chunks)
        out.append(chunk);
}

// The length of the piece that starts at offset: at most kPiece bytes.
size_t PieceLength(const std::string& in, size_t offset)
{
    const size_t remaining = offset < in.size() ? in.size() - offset : 0;
    return remaining < kPiece ? remaining : kPiece;
}

}  // namespace

int NNZLib::compress(const std::string& in, std::string& out)
{
    z_stream stream{};
    int rc = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK)
        return rc;

    unsigned char area[kPiece];
    Chunks chunks;
    size_t offset = 0;
    for (;;) {
        const size_t length = PieceLength(in, offset);
        // A full piece may have more behind it; the first shorter one (possibly empty) ends the
        // stream.
        const bool last = length < kPiece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
        stream.avail_in = static_cast<uInt>(length);
        do {
            stream.next_out = area;
            stream.avail_out = static_cast<uInt>(kPiece);
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&stream);
                return Z_STREAM_ERROR;
            }
            const size_t produced = kPiece - stream.avail_out;
            if (produced != 0)
                chunks.emplace_back(reinterpret_cast<const char*>(area), produced);
        } while (stream.avail_out == 0);
        offset += length;
        if (last)
            break;
    }
    deflateEnd(&stream);
    AppendChunks(chunks, out);
    return Z_OK;
}

int NNZLib::uncompress(const std::string& in, std::string& out)
{
    z_stream stream{};
    int rc = inflateInit(&stream);
    if (rc != Z_OK)
        return rc;

    unsigned char area[kPiece];
    Chunks chunks;
    size_t offset = 0;
    for (;;) {
        const size_t length = PieceLength(in, offset);
        // The input ran out before the stream ended: it was cut short (or empty).
        if (length == 0) {
            inflateEnd(&stream);
            return Z_DATA_ERROR;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
        stream.avail_in = static_cast<uInt>(length);
        do {
            stream.next_out = area;
            stream.avail_out = static_cast<uInt>(kPiece);
            rc = inflate(&stream, Z_NO_FLUSH);
            switch (rc) {
            case Z_NEED_DICT:
                inflateEnd(&stream);
                return Z_DATA_ERROR;
            case Z_DATA_ERROR:
            case Z_MEM_ERROR:
                inflateEnd(&stream);
                return rc;
            case Z_STREAM_ERROR:
                inflateEnd(&stream);
                return Z_STREAM_ERROR;
            default:
                break;
            }
            const size_t produced = kPiece - stream.avail_out;
            if (produced != 0)
                chunks.emplace_back(reinterpret_cast<const char*>(area), produced);
        } while (stream.avail_out == 0 && rc != Z_STREAM_END);
        if (rc == Z_STREAM_END) {
            inflateEnd(&stream);
            AppendChunks(chunks, out);
            return Z_OK;
        }
        offset += length;
        // A shorter piece was the last of the input: nothing follows it.
        if (length < kPiece) {
            inflateEnd(&stream);
            return Z_DATA_ERROR;
        }
    }
}
