// Pass-phrase export blobs, their files and the search of a directory of them.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_pass_phrase_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::thrownMessage;

using KwcPassPhraseTest = cryptotest::LoadedLibraryTest;

// The blob is the header bytes followed by the body unchanged. This is used to build blobs by
// hand.
KwcBucket blobOf(const Bytes& header, const KwcBucket& body)
{
    Bytes bytes = header;
    bytes.insert(bytes.end(), body.data(), body.data() + body.size());
    return KwcBucket(bytes);
}

TEST_F(KwcPassPhraseTest, ShortPassPhrasesHideInAFixedSizeRecord)
{
    const KwcBucket first = Kwc::exportPassPhrase(-2, "0123456789");
    const KwcBucket second = Kwc::exportPassPhrase(-2, "0123456789");
    // The 5-byte header is followed by a body that descrambles to a 1027-byte record. The whole
    // blob is 1053 bytes.
    ASSERT_EQ(first.size(), 5 + 8 + 1032 + 8);
    // Two exports of the same phrase differ, yet both import back to it.
    EXPECT_NE(bytesOf(first), bytesOf(second));
    // The header is a 0 byte, then the id -2 as four big-endian bytes ff ff ff fe. The sixth byte
    // is the first byte of the body.
    EXPECT_EQ(Bytes(first.data(), first.data() + 6), (Bytes{0, 0xff, 0xff, 0xff, 0xfe, 0}));

    // The record: the length, the prefix length k, the phrase at 3 + k.
    const Bytes record = bytesOf(Kwc::descrambleFromBin(first.data() + 5, first.size() - 5));
    ASSERT_EQ(record.size(), 1027u);
    EXPECT_EQ(record[0], 0);
    // The first two bytes hold the length 10 in big-endian order.
    EXPECT_EQ(record[1], 10);
    // Ten bytes are read, starting 3 + k bytes into the record.
    EXPECT_EQ(std::string(record.begin() + 3 + record[2], record.begin() + 13 + record[2]), "0123456789");

    for (const KwcBucket& blob : {first, second}) {
        int id = 0;
        std::string phrase;
        Kwc::importPassPhrase(blob, &id, &phrase);
        EXPECT_EQ(id, -2);
        EXPECT_EQ(phrase, "0123456789");
        // Null out-pointers are accepted, and the blob is still checked.
        Kwc::importPassPhrase(blob, nullptr, nullptr);
    }
}

TEST_F(KwcPassPhraseTest, LongPassPhrasesFollowThreeZeroBytes)
{
    // At 1023 bytes the phrase still fits the 1027-byte record. At 1024 and 2000 the record is
    // three zero bytes followed by the phrase. The final 'q' shows the last character survives.
    for (size_t length : {1023u, 1024u, 2000u}) {
        std::string phrase(length, 'p');
        phrase[length - 1] = 'q';
        const KwcBucket blob = Kwc::exportPassPhrase(7, phrase.c_str());
        const Bytes record = bytesOf(Kwc::descrambleFromBin(blob.data() + 5, blob.size() - 5));
        EXPECT_EQ(record.size(), length < 1024 ? 1027u : length + 3) << length;
        std::string back;
        Kwc::importPassPhrase(blob, nullptr, &back);
        EXPECT_EQ(back, phrase);
    }
    // A body in the wrapped method is read as well.
    const std::string phrase(1500, 'w');
    Bytes record(3, 0);
    record.insert(record.end(), phrase.begin(), phrase.end());
    std::string back;
    // The header sets id 9. The body is method 1 from wrapKey and not scrambled, and it is still
    // read.
    Kwc::importPassPhrase(blobOf({0, 0, 0, 0, 9}, Kwc::wrapKey(KwcBucket(record), false)), nullptr, &back);
    EXPECT_EQ(back, phrase);
}

TEST_F(KwcPassPhraseTest, BadBlobsAreRefusedAndStoreNothing)
{
    for (const char* phrase : {static_cast<const char*>(nullptr), ""})
        EXPECT_EQ(thrownMessage([&] { Kwc::exportPassPhrase(1, phrase); }),
                  "Cannot export pass-phrase: it's empty or NULL.");

    const std::string corrupt = "Cannot import pass-phrase: Unsupported version or corrupt data.";
    // A short form whose phrase would run past the record: L = 1,000 behind k = 255.
    Bytes overrun(1027, 'x');
    overrun[0] = 0x03;
    overrun[1] = 0xe8;
    overrun[2] = 255;
    struct Case {
        KwcBucket blob;
        std::string message;
    };
    // The cases are: four bytes, shorter than the header; a first byte of 1; a header with no
    // body; a scrambled body too short for a record; the overrun; and a body with method byte 5.
    for (const Case& c : std::vector<Case>{
             {KwcBucket(Bytes{0, 0, 0, 1}), "Cannot import pass-phrase: data is too short."},
             {KwcBucket(Bytes{1, 0, 0, 0, 1}), corrupt},
             {KwcBucket(Bytes{0, 0, 0, 0, 1}), corrupt},
             {blobOf({0, 0, 0, 0, 1}, Kwc::scrambleToBin("\1\2", 2)), corrupt},
             {blobOf({0, 0, 0, 0, 1}, Kwc::scrambleToBin(overrun.data(), 1027)), corrupt},
             {blobOf({0, 0, 0, 0, 1}, KwcBucket(Bytes{5, 1, 2, 3})), "Key unwrapping failed: unknown method."},
         }) {
        // On each failure, the id stays 42 and the phrase stays "kept", so nothing is written on
        // failure.
        int id = 42;
        std::string phrase = "kept";
        EXPECT_EQ(thrownMessage([&] { Kwc::importPassPhrase(c.blob, &id, &phrase); }), c.message);
        EXPECT_EQ(id, 42);
        EXPECT_EQ(phrase, "kept");
    }
}

TEST_F(KwcPassPhraseTest, FilesHoldTheBlobAlone)
{
    const std::string path = folder / "one.pp";
    FILE* file = fopen(path.c_str(), "wb");
    Kwc::exportPassPhrase(file, 77, "file phrase");
    fclose(file);
    // 1053 is exactly the size of the blob, with nothing around it.
    EXPECT_EQ(std::filesystem::file_size(path), 1053u);

    file = fopen(path.c_str(), "rb");
    int id = 0;
    std::string phrase;
    Kwc::importPassPhrase(file, &id, &phrase);
    fclose(file);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(phrase, "file phrase");

    // A stream open for reading only takes no write.
    file = fopen(path.c_str(), "rb");
    EXPECT_EQ(thrownMessage([&] { Kwc::exportPassPhrase(file, 1, "x"); }),
              "Failed to export pass-phrase to file: Write failed.");
    fclose(file);

    // A stream that takes only part of the blob fails too: the part could never be imported.
    char room[100];
    file = fmemopen(room, sizeof room, "w");
    // With no buffer, the short write fails in the export call itself, not later at fclose.
    setvbuf(file, nullptr, _IONBF, 0);
    EXPECT_EQ(thrownMessage([&] { Kwc::exportPassPhrase(file, 1, "x"); }),
              "Failed to export pass-phrase to file: Write failed.");
    fclose(file);
}

class KwcPassPhraseDirectory : public KwcPassPhraseTest {
protected:
    void write(const std::string& name, int id, const char* phrase)
    {
        FILE* file = fopen((dir + "/" + name).c_str(), "wb");
        Kwc::exportPassPhrase(file, id, phrase);
        fclose(file);
    }
    std::string dir = folder / "phrases";
};

// The file under sub/ also carries id 5, but b is the file found. The broken file, the empty file
// and the directory named 5 do not stop the search.
TEST_F(KwcPassPhraseDirectory, TheFirstFileWithTheNumberIsFound)
{
    std::filesystem::create_directories(dir + "/sub");
    write("sub/inner", 5, "in a sub-folder");
    write("a", 4, "four");
    write("b", 5, "five");
    std::ofstream(dir + "/broken") << "not a blob";
    std::ofstream(dir + "/empty");
    std::filesystem::create_directories(dir + "/5");

    std::string phrase, path;
    Kwc::importPassPhrase(dir.c_str(), 5, &phrase, &path);
    EXPECT_EQ(phrase, "five");
    EXPECT_EQ(path, dir + "/b");
    Kwc::importPassPhrase(dir.c_str(), 4, &phrase, nullptr);
    EXPECT_EQ(phrase, "four");
    Kwc::importPassPhrase(dir.c_str(), 4, nullptr, nullptr);

    phrase = "unchanged";
    path = "unchanged";
    // No file has id 6. The search ends without an exception, and both outputs keep their old
    // text.
    Kwc::importPassPhrase(dir.c_str(), 6, &phrase, &path);
    EXPECT_EQ(phrase, "unchanged");
    EXPECT_EQ(path, "unchanged");
}

TEST_F(KwcPassPhraseDirectory, AMissingDirectoryIsMadeForItsOwnerOnly)
{
    std::string phrase = "unchanged";
    Kwc::importPassPhrase(dir.c_str(), 1, &phrase, nullptr);
    EXPECT_EQ(phrase, "unchanged");
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner's bits may be set on the directory that gets made.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string notDir = folder / "plain";
    std::ofstream(notDir) << "x";
    // A plain file in the way is refused. So is a path whose parent directory is missing, because
    // no parents are made.
    EXPECT_EQ(thrownMessage([&] { Kwc::importPassPhrase(notDir.c_str(), 1, nullptr, nullptr); }),
              "Failed to create directory \"" + notDir + "\"");
    const std::string deep = folder / "no/such";
    EXPECT_EQ(thrownMessage([&] { Kwc::importPassPhrase(deep.c_str(), 1, nullptr, nullptr); }),
              "Failed to create directory \"" + deep + "\"");
}

}  // namespace kwc_pass_phrase_test
