#pragma once
// The compact binary form of a typed message: an 8-byte header (format word version | 0x10000 and
// the tag ID, both little-endian int32), then one key word (field id << 3 | wire type) and value per
// set field. Lists and maps are announced by a collection marker and their element count. Readers
// skip the field ids their schema lacks, so peers with other schema versions still understand each
// other. Version 2 sends bstrings as base64 text and passwords in their typed wire form; version 1
// sends both as they are.
#include "messages/BinaryBuffer.h"
#include "messages/BinaryStream.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"

class BinarySerializer {
public:
    // The key word that announces a list or map: field id 0xFEFEFEF with wire type 0.
    static constexpr unsigned kCollectionMarker = 0x7F7F7F78u;
    // How deep sub-messages may nest in what a reader accepts.
    static constexpr int kMaxNestingDepth = 64;

    // Options of one write; only password fields use them.
    struct BinarySerializerParameters {
        BinarySerializerParameters() = default;
        BinarySerializerParameters(EncodingFlags* flags, KwXMLContextInfo* context)
            : encodingFlags(flags), contextInfo(context)
        {
        }
        EncodingFlags* encodingFlags = nullptr;
        KwXMLContextInfo* contextInfo = nullptr;
    };

    // Encodes msg into buf and returns the encoded length (header included); 0 (logged) when a
    // borrowed buffer is too small or memory runs out. An owned buffer is given a new block of
    // exactly the needed size.
    static int serialize(NNMessageBase& msg, BinaryBuffer& buf, int version, const BinarySerializerParameters* params);
    static int serialize(NNMessageBase& msg, BinaryBuffer& buf, int version);
    static int serialize(NNMessageBase& msg, BinaryBuffer& buf);

    // Decodes buf into msg, which must have the header's tag ID: 0, or -1 (logged). keep false
    // resets msg first; keep true lays the decoded fields over its values. Fields read before a
    // failure stay in msg.
    static int unserialize(NNMessageBase& msg, BinaryBuffer& buf, KwXMLContextInfo* ctx, bool keep);
    // A new message of the header's tag ID, decoded from buf and owned by the caller; null (logged)
    // when it cannot be made or read.
    static NNMessageBase* unserialize(BinaryBuffer& buf, KwXMLContextInfo* ctx, bool keep);

    // The byte size of msg's field records (header excluded) for the version, stored as msg's
    // cached size, and likewise for every sub-message.
    static unsigned calculateReqBinStreamSize(NNMessageBase& msg, int version, const BinarySerializerParameters* params);
    // Writes msg's field records; every sub-message's cached size must be fresh.
    static void serializeBinaryRecursive(NNMessageBase& msg, BinaryStream& out, int version,
                                         const BinarySerializerParameters* params);
    // Reads field records into msg up to the stream position end: false (logged) on bad input.
    static bool unserializeBinaryRecur(NNMessageBase& msg, BinaryStream& in, unsigned end, int version,
                                       KwXMLContextInfo* ctx, bool keep);

    // The wire type of a field type: 0 varint, 1 eight bytes, 2 length-delimited, 5 four bytes,
    // 6 zigzag varint, 7 nothing (every type outside 1..42 too).
    static int getEncodingType(char type);
    // The list and map types, which the collection marker announces.
    static bool isCollectionType(FieldDataType type);
    // Reads the header: false when the stream holds 7 bytes or fewer. flagged is bit 16 of the
    // format word; version its low part when flagged, else the whole word.
    static bool getVersionAndTagIDFromBuffer(BinaryStream& in, int& version, int& tagID, int& flagged);
};
