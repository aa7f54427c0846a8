#pragma once
// What the file-transfer tests share: file contents made and read back, and the request record
// as raw bytes for the ends a test plays itself.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace filexfertest {

// Bytes that do not compress, so that frames carry them as they are.
inline std::string Noise(size_t length, uint32_t seed = 7)
{
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline uint32_t Be32(const std::string& bytes, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

inline void PutBe32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The encoded request record: 1024 + 1024 bytes of names, then size, file type, status and
// write action.
constexpr size_t kRecordBytes = 3112;
constexpr size_t kSizeAt = 2048;
constexpr size_t kStatusAt = 2060;

inline std::string RecordBytes(uint64_t size, int32_t status)
{
    std::string bytes(kRecordBytes, '\0');
    PutBe32(bytes, kSizeAt, static_cast<uint32_t>(size >> 32));
    PutBe32(bytes, kSizeAt + 4, static_cast<uint32_t>(size));
    PutBe32(bytes, kStatusAt, static_cast<uint32_t>(status));
    return bytes;
}

inline uint64_t RecordSize(const std::string& bytes)
{
    return (static_cast<uint64_t>(Be32(bytes, kSizeAt)) << 32) | Be32(bytes, kSizeAt + 4);
}

}  // namespace filexfertest
