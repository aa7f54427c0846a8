// The binary writer and reader of typed messages, and the forwards of the message object, the
// encoder and the decoder facade into them.
#include "messages/BinarySerializer.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "messages/NNMessageSlots.h"
#include "messages/XMLDebug.h"
#include "messages/XMLEncodeDecodeUtils.h"
#include "messages/XMLEncoder.h"
#include "messages/XMLSerializer.h"

namespace {

// The function names that the log lines of each stage carry.
const char* const kSerialize = "BinarySerializer::serialize";
const char* const kSizePass = "BinarySerializer::calculateReqBinStreamSize";
const char* const kWriter = "BinarySerializer::serializeBinaryRecursive";
const char* const kReader = "BinarySerializer::unserializeBinaryRecur";
const char* const kIntoMessage = "BinarySerializer::unserialize(obj, buffer, context)";
const char* const kNewMessage = "BinarySerializer::unserialize(buffer, context)";

// The field id that the collection marker carries.
constexpr unsigned kMarkerFieldId = BinarySerializer::kCollectionMarker >> 3;

// The message system's shared logger, which every log line below goes through.
XMLDebug& Log()
{
    return XMLDebug::getInstance();
}

// Whether the message system's log is above the level, so that costly lines are built only then.
bool LevelAbove(int level)
{
    EvDebug* log = Log().processLog();
    return log != nullptr && log->getDebugLevel() > level;
}

// The key word of a record is the field id above three low bits holding the field's wire type.
// Field id 5 of a string (wire type 2) gives (5 << 3) | 2 = 42, and the reader recovers the id
// with key >> 3.
unsigned KeyOf(const FieldDef& field)
{
    return (field.fieldId << 3) | (static_cast<unsigned>(BinarySerializer::getEncodingType(static_cast<char>(field.type))) & 7u);
}

std::string CutAtNul(const std::string& text)
{
    // Constructing from c_str() keeps only the bytes before the first NUL, so a text holding "ab",
    // a NUL and "cd" becomes "ab".
    return std::string(text.c_str());
}

// The password encryption type an annotation block names; 0 for none.
int PasswordTypeOf(const FieldDef& field)
{
    // The type sits in the high four bits of the block's third byte, so a byte of 0x35 names type
    // 3.
    return AnnotationBlockLength(field) > 2 ? field.annotations[2] >> 4 : 0;
}

// A message of the row that a field's type reference names (which 0 or 1), owned by the caller;
// null (logged) when the reference names none.
NNMessageBase* CreateFromReference(const FieldDef& field, int which)
{
    // The reference is the four bytes at offset 4 * which of the field's name. They are copied
    // into a zeroed long, so any further bytes of it stay 0, and the message is created from that
    // reference.
    unsigned long reference = 0;
    std::memcpy(&reference, field.name + 4 * which, 4);
    return NNMessageBase::createObjectFromClassID(&reference, false);
}

// ---- Writing.

// Within one serialize call the wire texts of bstrings and passwords are computed once, in the
// size pass, and the writing pass takes them from here: a password handler need not give the same
// text twice, and the sizes must match what is written.
// Keyed by the text object and, for passwords, the field whose annotation shapes the text.
using WireTexts = std::map<std::pair<const void*, const void*>, std::string>;
// Points at the cache of the serialize call running on this thread and is null outside one, so
// serializations on other threads never share texts.
thread_local WireTexts* t_wireTexts = nullptr;

class WireTextScope {
public:
    // Installing a scope saves the outer scope's cache and the destructor puts it back, so a
    // nested serialize keeps its own texts and the outer call's cache is intact when it returns.
    WireTextScope() : m_previous(t_wireTexts) { t_wireTexts = &m_texts; }
    ~WireTextScope() { t_wireTexts = m_previous; }
    WireTextScope(const WireTextScope&) = delete;
    WireTextScope& operator=(const WireTextScope&) = delete;

private:
    WireTexts m_texts;
    WireTexts* m_previous;
};

template <typename Make>
const std::string& CachedWireText(const void* object, const void* field, std::string& scratch, Make make)
{
    // Outside a scope every call computes the text anew into the caller's scratch, which must
    // outlive the returned reference.
    if (t_wireTexts == nullptr) {
        scratch = make();
        return scratch;
    }
    const auto key = std::make_pair(object, field);
    const auto found = t_wireTexts->find(key);
    if (found != t_wireTexts->end())
        return found->second;
    // The first call for a key computes and stores the text. std::map never moves its elements, so
    // the returned reference stays valid for the whole scope.
    return t_wireTexts->emplace(key, make()).first->second;
}

// What a bstring value is on the wire: its base64 text in version 2 (its raw bytes when that
// fails), its bytes in version 1.
std::string BstringWireText(const std::string& content, int version)
{
    if (version < 2)
        return content;
    std::string encoded;
    // A failed encoding falls back to the raw bytes. The reader in turn keeps any text that does
    // not decode as base64.
    if (!base64Encode(content, encoded))
        return content;
    return encoded;
}

std::string PasswordWireText(const FieldDef& field, const pstring* password, int version,
                             const BinarySerializer::BinarySerializerParameters* params, const char* function)
{
    // A missing password object is treated as an empty one, so the field still gets a text.
    pstring value = password != nullptr ? *password : pstring();
    // Without an annotation there is no encryption type, so the plain text up to the first NUL is
    // sent after the error is logged.
    if (field.annotations == nullptr) {
        Log().logError(function, "No Password annotation found on member : %s", field.getName());
        return CutAtNul(value.m_str);
    }
    const int type = PasswordTypeOf(field);
    // Unencrypted passwords and every stream below version 2 carry the plain text up to its first
    // NUL.
    if (type == 0 || version < 2)
        return CutAtNul(value.m_str);
    std::string out;
    int result = 0;
    // Without parameters the process-wide decoder object encrypts. With parameters, a local
    // decoder is built from the encoder's flags (when given) and its context, so the handler sees
    // the caller's settings.
    if (params == nullptr) {
        result = XMLDecoder::getXMLDecoderObject()->encryptPassword(type, value, out);
    } else if (params->encodingFlags != nullptr) {
        XMLDecoder decoder(*params->encodingFlags, params->contextInfo);
        result = decoder.encryptPassword(type, value, out);
    } else {
        XMLDecoder decoder(params->contextInfo);
        result = decoder.encryptPassword(type, value, out);
    }
    // The text in out is returned whatever the result; only a result of 6 is logged.
    if (result == 6)
        Log().logError(function, "Password Handler Not Found while serializing pstring field [%s]", field.getName());
    return out;
}

// The size pass and the writer share one body: in measuring mode the stream only counts (it has
// no bytes) and every sub-message is sized first and then passed over; in writing mode each
// sub-message is written with the cached size the measuring left.
enum class Mode { Measure, Write };

// The state that one serialization carries down into its sub-messages. withPayload builds a
// measuring copy of it to count a payload before writing that payload.
struct Emitter {
    int version;
    const BinarySerializer::BinarySerializerParameters* params;
    Mode mode;

    // The name of the stage that log lines report.
    const char* function() const { return mode == Mode::Measure ? kSizePass : kWriter; }

    void text(BinaryStream& out, const std::string& bytes) const
    {
        // A text is a varint length followed by its bytes, so "abc" takes 1 + 3 = 4 bytes.
        out.WriteVarInt(static_cast<unsigned>(bytes.size()));
        out.WriteRawBytes(bytes.data(), static_cast<unsigned>(bytes.size()));
    }

    void bstringValue(BinaryStream& out, const bstring& value) const
    {
        std::string scratch;
        const int v = version;
        // The cache is keyed by the bstring object's address, so the size pass and the writing
        // pass use one text per value.
        text(out, CachedWireText(&value, nullptr, scratch, [&] { return BstringWireText(value.m_str, v); }));
    }

    void subMessage(BinaryStream& out, const NNMessageBase& sub) const
    {
        // Map keys are held const; their cached size is bookkeeping of this call only.
        NNMessageBase& message = const_cast<NNMessageBase&>(sub);
        // Measuring sizes the sub-message, which also stores that size in it. It then steps past
        // the bytes the sub-message would take, without writing them.
        if (mode == Mode::Measure) {
            const unsigned size = BinarySerializer::calculateReqBinStreamSize(message, version, params);
            out.WriteVarInt(size);
            out.setPosition(out.getPosition() + size);
            return;
        }
        // The size cached by the measuring pass is the length prefix. The message must therefore
        // not change between the two passes, or the prefix will not match the bytes written.
        out.WriteVarInt(message.GetCachedSize());
        fields(message, out);
    }

    // The payload length of a packed list or a map: what body() writes, counted.
    template <typename Body>
    void withPayload(BinaryStream& out, Body body) const
    {
        // A null-buffer stream only counts, so running body on it in measuring mode yields the
        // payload length. In that mode every sub-message is sized anew, which refreshes its cached
        // size before the writing run.
        BinaryStream counter(static_cast<char*>(nullptr), 0);
        body(Emitter{version, params, Mode::Measure}, counter);
        // The payload length precedes the payload, so the reader can check a fixed-width list
        // against its count.
        out.WriteVarInt(counter.getPosition());
        if (mode == Mode::Measure) {
            out.setPosition(out.getPosition() + counter.getPosition());
            return;
        }
        // In writing mode body runs a second time, now writing into the real stream.
        body(*this, out);
    }

    template <typename T, typename Element>
    void packed(BinaryStream& out, unsigned key, const std::vector<T>* list, Element element) const
    {
        const size_t count = list != nullptr ? list->size() : 0;
        // field() has already written the collection marker. Marker and count form a record from
        // which the reader's skip() takes the count, and the key word after it leads the reader to
        // the field itself.
        out.WriteVarInt(static_cast<unsigned>(count));
        out.WriteUInt32(key);
        withPayload(out, [&](const Emitter&, BinaryStream& sink) {
            // A list of ints {1, -1} gives two one-byte zigzag values, so its payload length is 2.
            for (size_t i = 0; i < count; ++i)
                element(sink, (*list)[i]);
        });
    }

    // A keyed list: the count, then each element after its own key word.
    template <typename T, typename Element>
    void keyed(BinaryStream& out, unsigned key, const std::vector<T>* list, Element element) const
    {
        // A null list goes out as a count of 0 with no key word, and so does an empty one. The
        // reader then learns only the count and reads no element.
        out.WriteVarInt(list != nullptr ? static_cast<unsigned>(list->size()) : 0);
        if (list == nullptr)
            return;
        for (const T& item : *list) {
            // Every element, the first included, is led by the key word. The reader finds the
            // field by the first key word and reads each later one between elements.
            out.WriteUInt32(key);
            element(item);
        }
    }

    // Map parts are encoded as follows: an int64 as eight fixed bytes, a string cut at its first
    // NUL and length-prefixed, an object as a sized sub-message.
    void mapKeyOrValue(BinaryStream& out, long long value) const { out.WriteInt64(value); }
    void mapKeyOrValue(BinaryStream& out, const std::string& value) const { text(out, CutAtNul(value)); }
    void mapKeyOrValue(BinaryStream& out, const NNMessageBase& value) const { subMessage(out, value); }

    template <typename K, typename V>
    void map(BinaryStream& out, unsigned key, const FieldDef& field, const std::map<K, V>* entries) const
    {
        const size_t count = entries != nullptr ? entries->size() : 0;
        const FieldDataType type = static_cast<FieldDataType>(field.type);
        out.WriteVarInt(static_cast<unsigned>(count));
        out.WriteUInt32(key);
        withPayload(out, [&](const Emitter& emitter, BinaryStream& sink) {
            // The payload opens with the wire types of key and value, which the reader checks
            // against its schema before reading any entry.
            sink.WriteVarInt(static_cast<unsigned>(BinarySerializer::getEncodingType(FieldDef::getMapKeyType(type))));
            sink.WriteVarInt(static_cast<unsigned>(BinarySerializer::getEncodingType(FieldDef::getMapValueType(type))));
            if (entries == nullptr)
                return;
            // Entries go out in the std::map's order. A map<int64,int64> of two entries has a
            // payload of 1 + 1 + 2 * (8 + 8) = 34 bytes.
            for (const auto& entry : *entries) {
                emitter.mapKeyOrValue(sink, entry.first);
                emitter.mapKeyOrValue(sink, entry.second);
            }
        });
    }

    void field(NNMessageBase& msg, BinaryStream& out, const FieldDef& f) const;

    void fields(NNMessageBase& msg, BinaryStream& out) const
    {
        // A message without a schema row contributes no bytes.
        const _ClassDef* row = msg.classDef();
        if (row == nullptr)
            return;
        // The trace level is checked once per message, and trace lines are written only in writing
        // mode, where positions are real buffer positions.
        const bool trace = mode == Mode::Write && LevelAbove(14);
        for (int number = 0; number < row->fieldCount; ++number) {
            const FieldDef& f = row->fields[number];
            // Only set fields go out, in the order of the schema row. The reader searches from
            // just after the last field it found, so this order keeps its search to one step per
            // field.
            if (!msg.isSet(static_cast<short>(number), msg.getTagID(), f.fieldId))
                continue;
            if (trace)
                Log().debug(kWriter, 15, "Writing field [%s]:[%s] at buffer position : [%d]", row->name, f.getName(),
                            static_cast<int>(out.getPosition()));
            field(msg, out, f);
        }
    }
};

void Emitter::field(NNMessageBase& msg, BinaryStream& out, const FieldDef& f) const
{
    const unsigned long tag = msg.getTagID();
    const short number = f.fieldNumber;
    const short slot = f.slotIndex;
    const unsigned id = f.fieldId;
    const unsigned key = KeyOf(f);
    const FieldDataType type = static_cast<FieldDataType>(f.type);
    // Collections start with the marker word instead of their key; packed(), keyed() and map()
    // write the key after the count.
    out.WriteUInt32(BinarySerializer::isCollectionType(type) ? BinarySerializer::kCollectionMarker : key);

    // Zigzag keeps only the low 32 bits, so a value of 0x100000005 goes out as 5.
    auto zigzag = [](BinaryStream& s, long long v) { s.WriteSVarInt(static_cast<int>(static_cast<uint32_t>(v))); };
    // A varint keeps only what fits in unsigned.
    auto varint = [](BinaryStream& s, unsigned long long v) { s.WriteVarInt(static_cast<unsigned>(v)); };
    switch (type) {
    case FLD_INT:
    case FLD_LONG:
    case FLD_ENUM:
    // Signed 32-bit kinds use the zigzag varint, wire type 6.
    case FLD_TIME32: zigzag(out, msg.getint64(slot, tag, id)); break;
    case FLD_UINT:
    case FLD_ULONG:
    // Unsigned kinds and bool are plain varints, wire type 0.
    case FLD_BOOL: varint(out, static_cast<unsigned long long>(msg.getint64(slot, tag, id))); break;
    case FLD_LONGLONG:
    case FLD_ULONGLONG:
    // The 64-bit kinds take eight fixed bytes, wire type 1, whatever their sign.
    case FLD_TIME64: out.WriteInt64(msg.getint64(slot, tag, id)); break;
    case FLD_DOUBLE: out.WriteDouble(msg.getdouble(slot, tag, id)); break;
    case FLD_FLOAT: out.WriteFloat(msg.getfloat(slot, tag, id)); break;
    // A string is cut at its first NUL before it is length-prefixed.
    case FLD_STRING: text(out, CutAtNul(msg.getstring_const(number, slot, tag, id))); break;
    case FLD_BSTRING: {
        const bstring* value = msg.getbstringobject_const(number, slot, tag, id);
        // A missing bstring object is written as the shared static bstring.
        bstringValue(out, value != nullptr ? *value : NNMessageBase::staticBstringVariable);
        break;
    }
    case FLD_PSTRING: {
        const pstring* value = msg.getpstringobject_const(number, slot, tag, id);
        std::string scratch;
        // The text is cached by the password object and its field, so the encryption handler runs
        // once per value per serialize call and both passes see one text.
        text(out, CachedWireText(value, &f, scratch, [&] { return PasswordWireText(f, value, version, params, function()); }));
        break;
    }
    case FLD_LIST_INT:
        // Packed lists use the scalar wire forms, so list<int> elements are zigzag varints of
        // their low 32 bits.
        packed(out, key, msg.getlistint_const(number, slot, tag, id), [&](BinaryStream& s, int v) { zigzag(s, v); });
        break;
    case FLD_LIST_LONG:
        packed(out, key, msg.getlistlong_const(number, slot, tag, id), [&](BinaryStream& s, long v) { zigzag(s, v); });
        break;
    case FLD_LIST_UINT:
    case FLD_LIST_ENUM:
    case FLD_LIST_BOOL:
        packed(out, key, msg.getlistuint_const(number, slot, tag, id), [&](BinaryStream& s, unsigned v) { varint(s, v); });
        break;
    case FLD_LIST_ULONG:
        packed(out, key, msg.getlistulong_const(number, slot, tag, id),
               [&](BinaryStream& s, unsigned long v) { varint(s, v); });
        break;
    case FLD_LIST_LONGLONG:
        // These are fixed 8-byte elements; an unsigned long long goes out as its bit pattern
        // through WriteInt64.
        packed(out, key, msg.getlistlonglong_const(number, slot, tag, id),
               [](BinaryStream& s, long long v) { s.WriteInt64(v); });
        break;
    case FLD_LIST_ULONGLONG:
        packed(out, key, msg.getlistulonglong_const(number, slot, tag, id),
               [](BinaryStream& s, unsigned long long v) { s.WriteInt64(static_cast<long long>(v)); });
        break;
    case FLD_LIST_FLOAT:
        packed(out, key, msg.getlistfloat_const(number, slot, tag, id), [](BinaryStream& s, float v) { s.WriteFloat(v); });
        break;
    case FLD_LIST_DOUBLE:
        packed(out, key, msg.getlistdouble_const(number, slot, tag, id),
               [](BinaryStream& s, double v) { s.WriteDouble(v); });
        break;
    case FLD_LIST_STRING:
        // Text lists are keyed: each element is a length-prefixed text behind the field's key
        // word, with no payload length.
        keyed(out, key, msg.getliststring_const(number, slot, tag, id),
              [&](const std::string& element) { text(out, CutAtNul(element)); });
        break;
    case FLD_LIST_BSTRING:
        keyed(out, key, msg.getlistbstring_const(number, slot, tag, id),
              [&](const bstring& element) { bstringValue(out, element); });
        break;
    case FLD_LIST_OBJECT:
        // Each object element is a sub-message with its cached size as the length prefix.
        keyed(out, key, msg.getlistobject_const(number, slot, tag, id),
              [&](const NNMessageBase& element) { subMessage(out, element); });
        break;
    // No element of this type has a binary form: the marker with a count of 0 keeps the stream
    // readable for every peer.
    case FLD_LIST_WSTRING: out.WriteVarInt(0); break;
    case FLD_OBJECT: {
        const NNMessageBase* sub = msg.getObject_const(number, slot, tag, id);
        if (sub != nullptr) {
            subMessage(out, *sub);
        } else {
            // A set object field without a message is sent as an empty one.
            out.WriteVarInt(0);
        }
        break;
    }
    // All maps share one writer; the accessor's type picks how keys and values are encoded.
    case FLD_MAP_INT64_INT64: map(out, key, f, msg.getMapInt64AndInt64_const(number, slot, tag, id)); break;
    case FLD_MAP_INT64_STRING: map(out, key, f, msg.getMapInt64AndString_const(number, slot, tag, id)); break;
    case FLD_MAP_INT64_OBJECT: map(out, key, f, msg.getMapInt64AndObject_const(number, slot, tag, id)); break;
    case FLD_MAP_STRING_INT64: map(out, key, f, msg.getMapStringAndInt64_const(number, slot, tag, id)); break;
    case FLD_MAP_STRING_STRING: map(out, key, f, msg.getMapStringAndString_const(number, slot, tag, id)); break;
    case FLD_MAP_STRING_OBJECT: map(out, key, f, msg.getMapStringAndObject_const(number, slot, tag, id)); break;
    case FLD_MAP_OBJECT_OBJECT: map(out, key, f, msg.getMapObjectAndObject_const(number, slot, tag, id)); break;
    // Other types get only their key or marker word.
    default: break;
    }
}

// ---- Reading.

// Readers of one value in its wire form into out; false when it would run past the end. The
// zigzag form is sign-extended, a varint zero-extended.
template <typename T>
bool ReadZigzag(BinaryStream& in, T& out)
{
    // out is set even when the read fails, in which case it is 0.
    int value = 0;
    const bool ok = in.ReadSVarInt(value) != 0;
    out = static_cast<T>(value);
    return ok;
}

template <typename T>
bool ReadVarint(BinaryStream& in, T& out)
{
    unsigned value = 0;
    const bool ok = in.ReadVarInt(value) != 0;
    out = static_cast<T>(value);
    return ok;
}

template <typename T>
bool ReadFixed64(BinaryStream& in, T& out)
{
    // The value is read as eight fixed bytes and cast to T, so an unsigned 64-bit value comes back
    // with its bit pattern.
    long long value = 0;
    const bool ok = in.ReadInt64(value) != 0;
    out = static_cast<T>(value);
    return ok;
}

bool ReadFloatValue(BinaryStream& in, float& out)
{
    return in.ReadFloat(out) != 0;
}

bool ReadDoubleValue(BinaryStream& in, double& out)
{
    return in.ReadDouble(out) != 0;
}

// The overrun line of a text value of that kind ("string", "list<string>", ...).
std::string OverrunFormat(const char* kind)
{
    // The format takes the field name, the announced length, the buffer length and the current
    // position, in the order bytes() passes them.
    return std::string("Error constructing ") + kind +
           " field [%s]. Specified string size [%d] causes a buffer overrun. Buffer size : [%d]. CurrentPosition : [%d]";
}

// What one decode carries down through its sub-messages.
struct Reader {
    // The stream version from the header, which decides base64 for bstrings and decryption for
    // passwords.
    int version;
    // The context that the password decoder is built with.
    KwXMLContextInfo* ctx;
    bool keep;
    // The length of the whole buffer, which the overrun lines name.
    unsigned bufferLength;

    bool records(NNMessageBase& msg, BinaryStream& in, unsigned end, int depth) const;
    bool field(NNMessageBase& msg, BinaryStream& in, const FieldDef& f, unsigned count, int depth) const;
    bool skip(BinaryStream& in, unsigned fieldId, unsigned wire, unsigned& count) const;

    // A sub-message's records, announced as len bytes from the position: they must lie within the
    // enclosing message, and reading goes on at their announced end whatever the records held.
    bool subMessage(NNMessageBase& sub, BinaryStream& in, unsigned length, int depth) const
    {
        if (length > in.remaining()) {
            Log().logError(kReader,
                           "Sub-message length [%u] runs past the end of its enclosing message. Buffer size : [%u]. "
                           "CurrentPosition : [%u]",
                           length, bufferLength, in.getPosition());
            return false;
        }
        // Reading stops at end, so the sub-message's records cannot take the enclosing message's
        // bytes. On failure the position stays where reading stopped.
        const unsigned end = in.getPosition() + length;
        const bool ok = records(sub, in, end, depth + 1);
        if (ok)
            in.setPosition(end);
        return ok;
    }

    bool truncated(const char* what, const BinaryStream& in) const
    {
        Log().logError(kReader,
                       "Error unserializing in binary mode. The value of [%s] runs past the end of its message. "
                       "Buffer size : [%u]. CurrentPosition : [%u]",
                       what, bufferLength, in.getPosition());
        return false;
    }

    // Reads a varint length and takes that many bytes; false (with the line of format, naming the
    // field) when they run past the end.
    bool bytes(BinaryStream& in, const FieldDef& f, const char* format, std::string& out) const
    {
        unsigned length = 0;
        if (in.ReadVarInt(length) == 0)
            return truncated(f.getName(), in);
        // The check is against what is left of the bounded view, so a text cannot reach past its
        // enclosing message.
        if (length > in.remaining()) {
            Log().logError(kReader, format, f.getName(), static_cast<int>(length), static_cast<int>(bufferLength),
                           static_cast<int>(in.getPosition()));
            return false;
        }
        // The text is copied from the stream's buffer before the position moves past it.
        out.assign(in.getBuffer() + in.getPosition(), length);
        in.setPosition(in.getPosition() + length);
        return true;
    }

    // A bstring's bytes as received: up to the first NUL, base64-decoded from version 2 on (the
    // received text stays when it is not base64).
    std::string bstringValue(const std::string& received) const
    {
        // The text is cut at the first NUL before decoding, so base64 never sees the bytes behind
        // one.
        std::string text = CutAtNul(received);
        if (version < 2)
            return text;
        std::string decoded;
        return base64Decode(text, decoded) ? decoded : text;
    }

    // Fails when count elements of at least least bytes each cannot lie in the available bytes
    // (plus slack: the key word a keyed list's first element has already had read).
    bool countFits(const FieldDef& f, unsigned count, unsigned least, unsigned available, unsigned slack = 0) const
    {
        // Dividing instead of multiplying keeps the test from overflowing. With least 5, slack 4
        // and 6 bytes left, (6 + 4) / 5 = 2 elements may be announced.
        if (least == 0 || count <= (static_cast<unsigned long long>(available) + slack) / least)
            return true;
        Log().logError(kReader, "Collection size [%u] of field [%s] exceeds what is left of the buffer : [%u] bytes",
                       count, f.getName(), available);
        return false;
    }

    // One scalar: read, then stored by store(value).
    template <typename T, typename Store>
    bool scalar(BinaryStream& in, const FieldDef& f, bool (*read)(BinaryStream&, T&), Store store) const
    {
        // The value is stored only after a complete read.
        T value{};
        if (!read(in, value))
            return truncated(f.getName(), in);
        store(value);
        return true;
    }

    template <typename T, typename Element>
    bool packed(BinaryStream& in, const FieldDef& f, std::vector<T>*& list, unsigned count, unsigned width,
                Element element) const
    {
        unsigned payload = 0;
        if (in.ReadVarInt(payload) == 0)
            return truncated(f.getName(), in);
        // Fixed-width lists must announce exactly count * width bytes, all of them present, so 3
        // doubles need a payload of 24. Varint lists (width 0) skip this test.
        if (width != 0 && (payload != static_cast<unsigned long long>(count) * width || payload > in.remaining())) {
            Log().logError(kReader, "Payload length [%u] of field [%s] does not hold [%u] elements of [%u] bytes",
                           payload, f.getName(), count, width);
            return false;
        }
        // Every element takes at least one byte, so the count cannot exceed the bytes left.
        if (!countFits(f, count, 1, in.remaining()))
            return false;
        if (list == nullptr)
            return truncated(f.getName(), in);
        // The list is resized to the count and overwritten element by element, so earlier content
        // is replaced.
        list->resize(count);
        for (unsigned i = 0; i < count; ++i) {
            if (!element(in, (*list)[i]))
                return truncated(f.getName(), in);
        }
        return true;
    }

    // The next element's key word of a keyed list, not checked.
    bool nextKey(BinaryStream& in, const FieldDef& f) const
    {
        unsigned key = 0;
        // Reads and drops the four-byte key word between elements; the following element is taken
        // to belong to the same field.
        return in.ReadUInt32(key) != 0 || truncated(f.getName(), in);
    }

    bool mapKeyOrValue(BinaryStream& in, const FieldDef& f, const char*, int, long long& out) const
    {
        // An int64 part is eight fixed bytes.
        return in.ReadInt64(out) != 0 || truncated(f.getName(), in);
    }
    bool mapKeyOrValue(BinaryStream& in, const FieldDef& f, const char* format, int, std::string& out) const
    {
        std::string received;
        if (!bytes(in, f, format, received))
            return false;
        // Map strings are cut at the first NUL, as the writer sends them.
        out = CutAtNul(received);
        return true;
    }
    // An object key or value; made is false when no message could be created (its bytes skipped).
    bool mapObject(BinaryStream& in, const FieldDef& f, const char* format, int which, NNMessageBase& out,
                   bool& made, int depth) const
    {
        unsigned length = 0;
        if (in.ReadVarInt(length) == 0)
            return truncated(f.getName(), in);
        // which picks the type reference: 0 for the key or a sole object part, 1 for the value of
        // an object-to-object map.
        std::unique_ptr<NNMessageBase> created(CreateFromReference(f, which));
        made = created != nullptr;
        // With no message to read into, the announced bytes are stepped over so that the next
        // entry can still be read.
        if (!made) {
            Log().logError(kReader, "Error constructing map object : [%s]", f.getName());
            if (length > in.remaining())
                return truncated(f.getName(), in);
            in.setPosition(in.getPosition() + length);
            return true;
        }
        // The set marks are cleared so that only the fields in the stream count as set.
        created->wipeBitset();
        if (!subMessage(*created, in, length, depth)) {
            Log().logError(kReader, format, f.getName());
            return false;
        }
        // The read message is assigned to out, and the created one is deleted on return by its
        // unique_ptr.
        out = *created;
        return true;
    }

    template <typename K, typename V>
    bool map(BinaryStream& in, NNMessageBase& msg, const FieldDef& f, std::map<K, V>*& (NNMessageBase::*getter)(short, short, unsigned long, unsigned int, bool),
             unsigned count, int depth) const;
};

// The least bytes one entry of a map of that type takes: 8 for an int64, 1 for a string or object.
unsigned LeastEntryBytes(FieldDataType type)
{
    // For example, map<string,int64> needs at least 1 + 8 = 9 bytes per entry, so 30 bytes left
    // allow at most 3 entries.
    const auto least = [](FieldDataType part) { return part == FLD_INT64 ? 8u : 1u; };
    return least(FieldDef::getMapKeyType(type)) + least(FieldDef::getMapValueType(type));
}

template <typename T>
struct MapPart {
    // Int64 and string parts are always made.
    static bool read(const Reader& r, BinaryStream& in, const FieldDef& f, const char* format, int which, T& out,
                     bool& made, int)
    {
        made = true;
        return r.mapKeyOrValue(in, f, format, which, out);
    }
};

template <>
struct MapPart<NNMessageBase> {
    // Object parts may fail to be created and report that through made.
    static bool read(const Reader& r, BinaryStream& in, const FieldDef& f, const char* format, int which,
                     NNMessageBase& out, bool& made, int depth)
    {
        return r.mapObject(in, f, format, which, out, made, depth);
    }
};

template <typename K, typename V>
bool Reader::map(BinaryStream& in, NNMessageBase& msg, const FieldDef& f,
                 std::map<K, V>*& (NNMessageBase::*getter)(short, short, unsigned long, unsigned int, bool),
                 unsigned count, int depth) const
{
    const FieldDataType type = static_cast<FieldDataType>(f.type);
    unsigned payload = 0;
    unsigned keyWire = 0;
    unsigned valueWire = 0;
    // First comes the payload length, then the key and value wire types that the writer put at the
    // payload's start.
    if (in.ReadVarInt(payload) == 0 || in.ReadVarInt(keyWire) == 0 || in.ReadVarInt(valueWire) == 0)
        return truncated(f.getName(), in);
    const int wantKey = BinarySerializer::getEncodingType(FieldDef::getMapKeyType(type));
    const int wantValue = BinarySerializer::getEncodingType(FieldDef::getMapValueType(type));
    // A wire type that differs from the schema's fails the whole field before any entry is read.
    if (static_cast<unsigned>(wantKey) != keyWire || static_cast<unsigned>(wantValue) != valueWire) {
        Log().logError(kReader,
                       "Map member [%s] has key/value encoding type mismatch\nkey type = [%d]; received key type = "
                       "[%d]\nValue type = [%d]; received value type = [%d] ",
                       f.getName(), wantKey, static_cast<int>(keyWire), wantValue, static_cast<int>(valueWire));
        return false;
    }
    if (!countFits(f, count, LeastEntryBytes(type), in.remaining()))
        return false;
    // The map is taken by reference from the message; a null map ends the field.
    std::map<K, V>*& entries = (msg.*getter)(f.fieldNumber, f.slotIndex, msg.getTagID(), f.fieldId, true);
    if (entries == nullptr)
        return truncated(f.getName(), in);
    // Only an object-to-object map reads its value with type reference 1.
    const bool twoReferences = type == FLD_MAP_OBJECT_OBJECT;
    std::string keyFormat = OverrunFormat("map<string> (key)");
    std::string valueFormat = OverrunFormat(type == FLD_MAP_INT64_STRING ? "map<string> (value)" : "map<string> (Value)");
    if (twoReferences) {
        keyFormat = "Error unserializing on field [%s]  (map key)";
        valueFormat = "Error unserializing on field [%s] (map value)";
    } else if (type == FLD_MAP_INT64_OBJECT || type == FLD_MAP_STRING_OBJECT) {
        valueFormat = "Error unserializing on field [%s]";
    }
    // Entries are added with emplace, so a key already in the map, whether from earlier content or
    // a duplicate in the stream, keeps its first value.
    for (unsigned i = 0; i < count; ++i) {
        K key{};
        V value{};
        bool keyMade = true;
        bool valueMade = true;
        if (!MapPart<K>::read(*this, in, f, keyFormat.c_str(), 0, key, keyMade, depth))
            return false;
        // Only object keys can fail to be made, so this branch serves object-to-object maps.
        if (!keyMade) {
            // Without its key the entry cannot be kept: its value is passed over too.
            unsigned length = 0;
            if (in.ReadVarInt(length) == 0 || length > in.remaining())
                return truncated(f.getName(), in);
            in.setPosition(in.getPosition() + length);
            continue;
        }
        if (!MapPart<V>::read(*this, in, f, valueFormat.c_str(), twoReferences ? 1 : 0, value, valueMade, depth))
            return false;
        // An entry whose value message could not be created is dropped.
        if (valueMade)
            entries->emplace(std::move(key), std::move(value));
    }
    return true;
}

bool Reader::skip(BinaryStream& in, unsigned fieldId, unsigned wire, unsigned& count) const
{
    // ReadRawBytes needs a target; the skipped bytes land here and are dropped.
    char scratch[8];
    char* sink = scratch;
    switch (wire) {
    case 0: {
        unsigned value = 0;
        if (in.ReadVarInt(value) == 0)
            return truncated("unknown field", in);
        // The marker's count is kept for the collection field whose key comes next.
        if (fieldId == kMarkerFieldId) {
            count = value;
            if (LevelAbove(14))
                Log().debug(kReader, 15, "Cached collection(list/map) size is : [%d]", static_cast<int>(count));
        }
        return true;
    }
    // Wire types 1 and 5 are eight and four fixed bytes.
    case 1: return in.ReadRawBytes(sink, 8) != 0 || truncated("unknown field", in);
    case 5: return in.ReadRawBytes(sink, 4) != 0 || truncated("unknown field", in);
    // Wire type 6 is a zigzag varint.
    case 6: {
        int value = 0;
        return in.ReadSVarInt(value) != 0 || truncated("unknown field", in);
    }
    case 2: {
        unsigned length = 0;
        if (in.ReadVarInt(length) == 0)
            return truncated("unknown field", in);
        if (length > in.remaining()) {
            Log().logError(kReader,
                           "Error unserializing in binary mode. Specified string size [%d] > buffer size [%d]. "
                           "CurrentPosition : [%d]",
                           static_cast<int>(length), static_cast<int>(bufferLength), static_cast<int>(in.getPosition()));
            return false;
        }
        in.setPosition(in.getPosition() + length);
        return true;
    }
    // Any other wire type consumes nothing, so the next key word is read straight after this one.
    default: return true;
    }
}

bool Reader::records(NNMessageBase& msg, BinaryStream& outer, unsigned end, int depth) const
{
    // The depth bound keeps sub-messages nested in one another from recursing without limit.
    if (depth > BinarySerializer::kMaxNestingDepth) {
        Log().logError(kReader, "Sub-messages nest deeper than [%d] levels at buffer position : [%u]",
                       BinarySerializer::kMaxNestingDepth, outer.getPosition());
        return false;
    }
    const _ClassDef* row = msg.classDef();
    if (row == nullptr) {
        Log().logError(kReader, "%s", "Message to unserialize into has no schema");
        return false;
    }
    msg.startReadRecord();
    // Every read of these records is bounded by their end.
    BinaryStream in(outer.getBuffer(), end < outer.getSize() ? end : outer.getSize());
    in.setPosition(outer.getPosition());
    // The count of the last marker record; it carries over to the collection field read after it.
    unsigned count = 0;
    // Where the field search begins: one past the last field found.
    int searchStart = 0;
    bool ok = true;
    // Fewer than four bytes cannot hold a key word, so any such tail is left unread.
    while (ok && in.remaining() >= 4) {
        const unsigned keyPosition = in.getPosition();
        unsigned key = 0;
        in.ReadUInt32(key);
        const unsigned fieldId = key >> 3;
        const FieldDef* found = nullptr;
        if (fieldId != 0) {
            // The search wraps around the row. With five fields and field 2 found last, it checks
            // 3, 4, 0, 1, 2, so fields in schema order are each found at the first try.
            for (int i = 0; i < row->fieldCount && found == nullptr; ++i) {
                const int number = (searchStart + i) % row->fieldCount;
                if (row->fields[number].fieldId == fieldId)
                    found = &row->fields[number];
            }
        }
        if (found == nullptr) {
            // A key word at the very end has nothing to skip.
            if (in.remaining() > 0)
                ok = skip(in, fieldId, key & 7u, count);
            continue;
        }
        searchStart = found->fieldNumber + 1;
        if (LevelAbove(14))
            Log().debug(kReader, 15, "Identified  [%s] : [%s] at buffer position : [%d]", row->name, found->getName(),
                        static_cast<int>(keyPosition));
        // A failed field ends the loop and the whole read.
        ok = field(msg, in, *found, count, depth);
        if (ok)
            msg.noteFieldRead(found->fieldNumber);
    }
    // The caller continues from where these records stopped; subMessage then moves the position to
    // the announced end.
    outer.setPosition(in.getPosition());
    return ok;
}

bool Reader::field(NNMessageBase& msg, BinaryStream& in, const FieldDef& f, unsigned count, int depth) const
{
    const unsigned long tag = msg.getTagID();
    const short number = f.fieldNumber;
    const short slot = f.slotIndex;
    const unsigned id = f.fieldId;
    const char* name = f.getName();
    // All integer kinds are stored through setint64.
    auto setInt = [&](XML_INT64 v) { msg.setint64(number, slot, v, tag, id); };
    switch (static_cast<FieldDataType>(f.type)) {
    case FLD_INT:
    case FLD_LONG:
    case FLD_ENUM:
    // Wire forms mirror the writer's: zigzag for signed 32-bit kinds, varint for unsigned and
    // bool, eight fixed bytes for 64-bit kinds.
    case FLD_TIME32: return scalar(in, f, &ReadZigzag<XML_INT64>, setInt);
    case FLD_UINT:
    case FLD_ULONG:
    case FLD_BOOL: return scalar(in, f, &ReadVarint<XML_INT64>, setInt);
    case FLD_LONGLONG:
    case FLD_ULONGLONG:
    case FLD_TIME64: return scalar(in, f, &ReadFixed64<XML_INT64>, setInt);
    case FLD_DOUBLE:
        return scalar(in, f, &ReadDoubleValue, [&](double v) { msg.setdouble(number, slot, v, tag, id); });
    case FLD_FLOAT:
        return scalar(in, f, &ReadFloatValue, [&](float v) { msg.setfloat(number, slot, v, tag, id); });
    case FLD_STRING: {
        std::string text;
        if (!bytes(in, f, OverrunFormat("string").c_str(), text))
            return false;
        // The text is stored as received, NUL bytes included.
        msg.setstring(number, slot, text, tag, id);
        return true;
    }
    case FLD_BSTRING: {
        std::string text;
        if (!bytes(in, f, OverrunFormat("bstring").c_str(), text))
            return false;
        msg.setbstringobject(number, slot, bstring(bstringValue(text)), tag, id);
        return true;
    }
    case FLD_PSTRING: {
        std::string text;
        if (!bytes(in, f, OverrunFormat("pstring").c_str(), text))
            return false;
        // Unlike the writer, which sends plain text in this case, the reader fails a password
        // field that has no annotation.
        if (f.annotations == nullptr) {
            Log().logError(kReader, "No Password annotation found on member : %s", name);
            return false;
        }
        if (PasswordTypeOf(f) == 0 || version < 2) {
            // Unencrypted or version-1 passwords are stored as plain text, exactly as received.
            msg.setpstringobject(number, slot, bstring(text), pstring::kPlainText, tag, id);
            return true;
        }
        XMLChstring wide;
        // The decoder is given the encrypted text as UTF-16, so the received UTF-8 is converted
        // first.
        XMLEncXStr::convertUTF8ToUTF16(text, wide);
        XMLDecoder decoder(ctx);
        pstring* password = nullptr;
        // A failed decryption is logged but does not fail the read; the field is set only when a
        // password object came back.
        if (!decoder.decryptPassword(f, wide.c_str(), password))
            Log().logError(kReader, "Password Handler Not Found while serializing pstring field [%s]", name);
        // The decoder's pstring is owned here and deleted on return, after its value has been
        // handed to setpstringobject.
        std::unique_ptr<pstring> owned(password);
        if (owned != nullptr)
            msg.setpstringobject(number, slot, *owned, owned->getEncryptionType(), tag, id);
        return true;
    }
    // Packed lists are read with the count from the marker record; width 0 marks varint elements,
    // whose payload length is not checked against the count.
    case FLD_LIST_INT: return packed(in, f, msg.getlistint(number, slot, tag, id, true), count, 0, &ReadZigzag<int>);
    case FLD_LIST_LONG:
        return packed(in, f, msg.getlistlong(number, slot, tag, id, true), count, 0, &ReadZigzag<long>);
    case FLD_LIST_UINT:
    case FLD_LIST_ENUM:
    case FLD_LIST_BOOL:
        return packed(in, f, msg.getlistuint(number, slot, tag, id, true), count, 0, &ReadVarint<unsigned>);
    case FLD_LIST_ULONG:
        return packed(in, f, msg.getlistulong(number, slot, tag, id, true), count, 0, &ReadVarint<unsigned long>);
    case FLD_LIST_LONGLONG:
        // Fixed-width lists pass their element width so that the payload length is checked against
        // the count.
        return packed(in, f, msg.getlistlonglong(number, slot, tag, id, true), count, 8, &ReadFixed64<long long>);
    case FLD_LIST_ULONGLONG:
        return packed(in, f, msg.getlistulonglong(number, slot, tag, id, true), count, 8,
                      &ReadFixed64<unsigned long long>);
    case FLD_LIST_FLOAT:
        return packed(in, f, msg.getlistfloat(number, slot, tag, id, true), count, 4, &ReadFloatValue);
    case FLD_LIST_DOUBLE:
        return packed(in, f, msg.getlistdouble(number, slot, tag, id, true), count, 8, &ReadDoubleValue);
    case FLD_LIST_STRING:
    case FLD_LIST_BSTRING: {
        const bool isString = f.type == FLD_LIST_STRING;
        // Each element but the first has its key word (4 bytes) and every one its length (1 byte).
        if (!countFits(f, count, 5, in.remaining(), 4))
            return false;
        const std::string format = OverrunFormat(isString ? "list<string>" : "list<bstring>");
        std::vector<std::string>* strings = isString ? msg.getliststring(number, slot, tag, id, true) : nullptr;
        std::vector<bstring>* blobs = isString ? nullptr : msg.getlistbstring(number, slot, tag, id, true);
        if (strings == nullptr && blobs == nullptr)
            return truncated(name, in);
        // The list is sized to the count, so earlier elements beyond it are dropped and the rest
        // are overwritten.
        if (strings != nullptr)
            strings->resize(count);
        else
            blobs->resize(count);
        for (unsigned i = 0; i < count; ++i) {
            std::string text;
            if (!bytes(in, f, format.c_str(), text))
                return false;
            if (strings != nullptr)
                (*strings)[i] = CutAtNul(text);
            else
                (*blobs)[i] = bstring(bstringValue(text));
            // No key word follows the last element, so none is read after it.
            if (i + 1 < count && !nextKey(in, f))
                return false;
        }
        return true;
    }
    case FLD_LIST_OBJECT: {
        const unsigned char subsystem = static_cast<unsigned char>(f.name[0]);
        // A first name byte of 0 fails the field.
        if (subsystem == 0) {
            Log().logError(kReader, "Error unserializing on field [%s]", name);
            return false;
        }
        // The next three name bytes form the message index, high byte first, so bytes 0x00, 0x01,
        // 0x02 give 258.
        const int messageIndex = (static_cast<unsigned char>(f.name[1]) << 16) |
                                 (static_cast<unsigned char>(f.name[2]) << 8) | static_cast<unsigned char>(f.name[3]);
        if (!countFits(f, count, 5, in.remaining(), 4))
            return false;
        std::vector<NNMessageBase>*& list = msg.getlistobject(number, slot, tag, id, true);
        if (list == nullptr)
            return truncated(name, in);
        // Elements are made afresh for the schema: what the list held is replaced.
        list->clear();
        list->resize(count);
        for (unsigned i = 0; i < count; ++i) {
            NNMessageBase& element = (*list)[i];
            // Each element is set up for the field's schema before its records are read into it.
            element.initialize(subsystem, messageIndex, false, nullptr, 0);
            unsigned length = 0;
            if (in.ReadVarInt(length) == 0)
                return truncated(name, in);
            if (!subMessage(element, in, length, depth)) {
                Log().logError(kReader, "Error unserializing on field [%s]", name);
                return false;
            }
            if (i + 1 < count && !nextKey(in, f))
                return false;
        }
        return true;
    }
    case FLD_OBJECT: {
        unsigned length = 0;
        if (in.ReadVarInt(length) == 0)
            return truncated(name, in);
        // An object already in the field is read into in place, after its set marks are wiped;
        // otherwise one is created from the field's type reference.
        NNMessageBase* existing = msg.getObject_const(number, slot, tag, id);
        std::unique_ptr<NNMessageBase> created;
        if (existing == nullptr) {
            created.reset(CreateFromReference(f, 0));
            if (created == nullptr) {
                Log().logError(kReader, "Error instantiating member : [%s]::[%s]", msg.classDef()->name, name);
                return false;
            }
        }
        NNMessageBase& sub = existing != nullptr ? *existing : *created;
        sub.wipeBitset();
        if (!subMessage(sub, in, length, depth)) {
            Log().logError(kReader, "Error unserializing on field [%s]", name);
            return false;
        }
        // A new object is handed to the message with release(), so the unique_ptr no longer
        // deletes it; on any failure above it is deleted instead. An existing object is only
        // marked set.
        if (created != nullptr)
            msg.setObject(number, slot, created.release(), false, tag, id, true);
        else
            msg.setField(number, tag, id);
        return true;
    }
    // Maps are read with the same count from the marker record and with the getter that matches
    // their key and value types.
    case FLD_MAP_INT64_INT64: return map(in, msg, f, &NNMessageBase::getMapInt64AndInt64, count, depth);
    case FLD_MAP_INT64_STRING: return map(in, msg, f, &NNMessageBase::getMapInt64AndString, count, depth);
    case FLD_MAP_INT64_OBJECT: return map(in, msg, f, &NNMessageBase::getMapInt64AndObject, count, depth);
    case FLD_MAP_STRING_INT64: return map(in, msg, f, &NNMessageBase::getMapStringAndInt64, count, depth);
    case FLD_MAP_STRING_STRING: return map(in, msg, f, &NNMessageBase::getMapStringAndString, count, depth);
    case FLD_MAP_STRING_OBJECT: return map(in, msg, f, &NNMessageBase::getMapStringAndObject, count, depth);
    case FLD_MAP_OBJECT_OBJECT: return map(in, msg, f, &NNMessageBase::getMapObjectAndObject, count, depth);
    // Other types consume nothing beyond their key word.
    default: return true;
    }
}

bool BufferIsSet(const BinaryBuffer& buf, const char* function)
{
    // A buffer without a block, or with capacity 0, cannot hold the eight-byte header.
    if (buf.GetBuffer() != nullptr && buf.GetCapacity() != 0)
        return true;
    Log().logError(function, "[%s]", "Buffer received for unserialization is not set");
    return false;
}

}  // namespace

// ---- BinarySerializer.

int BinarySerializer::getEncodingType(char type)
{
    // The wire types are: 0 varint, 1 eight fixed bytes, 5 four fixed bytes, 6 zigzag varint, 2
    // length-prefixed (texts, objects and every collection), and 7 for any other type.
    switch (static_cast<unsigned char>(type)) {
    case FLD_UINT:
    case FLD_ULONG:
    case FLD_BOOL:
    case FLD_ENUM: return 0;
    case FLD_LONGLONG:
    case FLD_ULONGLONG:
    case FLD_DOUBLE:
    case FLD_INT64:
    case FLD_TIME64: return 1;
    case FLD_FLOAT: return 5;
    case FLD_INT:
    case FLD_LONG:
    case FLD_TIME32: return 6;
    case FLD_STRING:
    case FLD_WSTRING:
    case FLD_OBJECT:
    case FLD_BSTRING:
    case FLD_PSTRING: return 2;
    default: return isCollectionType(static_cast<FieldDataType>(type)) ? 2 : 7;
    }
}

bool BinarySerializer::isCollectionType(FieldDataType type)
{
    // A type counts as a collection when it lies in either list range of FieldDataType, is the
    // bstring list, or lies in the map range.
    return (type >= FLD_LIST_INT && type <= FLD_LIST_OBJECT) || (type >= FLD_LIST_BOOL && type <= FLD_LIST_DOUBLE) ||
           type == FLD_LIST_BSTRING || (type >= FLD_MAP_INT64_INT64 && type <= FLD_MAP_OBJECT_OBJECT);
}

bool BinarySerializer::getVersionAndTagIDFromBuffer(BinaryStream& in, int& version, int& tagID, int& flagged)
{
    // The header is two 32-bit words, so fewer than eight bytes cannot hold it.
    if (in.getSize() <= 7)
        return false;
    int word = 0;
    if (in.ReadInt32(word) == 0 || in.ReadInt32(tagID) == 0)
        return false;
    // Bit 16 flags a version word. serialize writes 2 | 0x10000 = 65538, which gives flagged 1 and
    // version 65538 % 65536 = 2; an unflagged word is the version itself.
    flagged = (word >> 16) & 1;
    version = flagged != 0 ? word % 65536 : word;
    return true;
}

unsigned BinarySerializer::calculateReqBinStreamSize(NNMessageBase& msg, int version,
                                                     const BinarySerializerParameters* params)
{
    BinaryStream counter(static_cast<char*>(nullptr), 0);
    // The count excludes the eight-byte header.
    Emitter{version, params, Mode::Measure}.fields(msg, counter);
    // The size is stored in the message, where the writing pass takes it as the length prefix.
    msg.SetCachedSize(counter.getPosition());
    return counter.getPosition();
}

void BinarySerializer::serializeBinaryRecursive(NNMessageBase& msg, BinaryStream& out, int version,
                                                const BinarySerializerParameters* params)
{
    // calculateReqBinStreamSize must have run on the same message first, since sub-message length
    // prefixes come from the sizes it cached.
    Emitter{version, params, Mode::Write}.fields(msg, out);
}

int BinarySerializer::serialize(NNMessageBase& msg, BinaryBuffer& buf, int version,
                                const BinarySerializerParameters* params)
{
    // The scope covers both passes, so each bstring and password text is computed once and the
    // measured size matches the written bytes.
    WireTextScope wireTexts;
    // Eight bytes of header are added to the records. A message with one set int field of value 3
    // needs 4 + 1 record bytes, so 13 in all.
    const unsigned size = calculateReqBinStreamSize(msg, version, params) + 8;
    if (LevelAbove(14))
        Log().debug(kSerialize, 15, "Required buffer size is %d", static_cast<int>(size));
    if (buf.IsExternal()) {
        // A borrowed block is written in place and must hold the whole stream.
        if (buf.GetCapacity() < size) {
            Log().logError(kSerialize, "Size of buffer provided : [%d] is not sufficient. Size required : [%d]",
                           static_cast<int>(buf.GetCapacity()), static_cast<int>(size));
            return 0;
        }
    } else {
        // An owned block is freed, and a new one of exactly size bytes is allocated.
        buf.SetWriteBuffer(nullptr, 0, false);
        if (!buf.resizeBuffer(size)) {
            Log().logError(kSerialize, "Unable to create a buffer of required size : [%d]", static_cast<int>(size));
            return 0;
        }
    }
    BinaryStream out(buf.GetBuffer(), buf.GetCapacity());
    // The header is the version with bit 16 set, then the message's tag ID, which unserialize
    // either checks or creates the message from.
    out.WriteInt32(version | 0x10000);
    out.WriteInt32(static_cast<int>(msg.getTagID()));
    serializeBinaryRecursive(msg, out, version, params);
    if (LevelAbove(24))
        Log().debug(kSerialize, 25, "[%s]", XMLLogText(msg).c_str());
    // The length records the bytes written; the return value is the same size, or 0 on any failure
    // above.
    buf.SetLength(size);
    return static_cast<int>(size);
}

int BinarySerializer::serialize(NNMessageBase& msg, BinaryBuffer& buf, int version)
{
    // With no parameters, passwords are encrypted by the process-wide decoder object.
    return serialize(msg, buf, version, nullptr);
}

int BinarySerializer::serialize(NNMessageBase& msg, BinaryBuffer& buf)
{
    // Version 2 is the default, with base64 bstrings and encrypted passwords.
    return serialize(msg, buf, 2, nullptr);
}

bool BinarySerializer::unserializeBinaryRecur(NNMessageBase& msg, BinaryStream& in, unsigned end, int version,
                                              KwXMLContextInfo* ctx, bool keep)
{
    // The whole buffer's size is kept for the overrun lines; reading starts at depth 0 from where
    // the header ended.
    const Reader reader{version, ctx, keep, in.getSize()};
    return reader.records(msg, in, end, 0);
}

int BinarySerializer::unserialize(NNMessageBase& msg, BinaryBuffer& buf, KwXMLContextInfo* ctx, bool keep)
{
    if (!BufferIsSet(buf, kIntoMessage))
        return -1;
    // The stream ends at the buffer's length, not its capacity, so only bytes in use are read.
    BinaryStream in(buf.GetBuffer(), buf.GetLength());
    int version = 0;
    int tag = 0;
    int flagged = 0;
    if (!getVersionAndTagIDFromBuffer(in, version, tag, flagged)) {
        Log().logError(kIntoMessage, "[%s]", "Buffer does not contain necessary metadata");
        return -1;
    }
    // A buffer carrying another message's tag is refused before anything in msg changes.
    if (static_cast<uint32_t>(tag) != msg.getTagID()) {
        Log().logError(kIntoMessage, "Received object with tagID [%u] does not match with the received buffer with tagID [%u]",
                       msg.getTagID(), static_cast<uint32_t>(tag));
        return -1;
    }
    // Unless keep is set, the message is cleared so that only fields present in the stream end up
    // set; with keep, the fields read are merged into what it already holds.
    if (!keep) {
        msg.reset();
        msg.wipeBitset();
    }
    // A failed read leaves msg with whatever fields were read before the failure.
    if (!unserializeBinaryRecur(msg, in, buf.GetLength(), version, ctx, keep)) {
        Log().logError(kIntoMessage, "Error unserializing from buffer on object [%s]", msg.getTagName().c_str());
        return -1;
    }
    // Returns 0 on success and -1 on any failure.
    return 0;
}

NNMessageBase* BinarySerializer::unserialize(BinaryBuffer& buf, KwXMLContextInfo* ctx, bool keep)
{
    if (!BufferIsSet(buf, kNewMessage))
        return nullptr;
    BinaryStream in(buf.GetBuffer(), buf.GetLength());
    int version = 0;
    int tag = 0;
    int flagged = 0;
    if (!getVersionAndTagIDFromBuffer(in, version, tag, flagged)) {
        Log().logError(kNewMessage, "[%s]", "Buffer does not contain necessary metadata");
        return nullptr;
    }
    // The message type comes from the header's tag ID, and unique_ptr deletes the message on any
    // failure below.
    std::unique_ptr<NNMessageBase> msg(NNMessageBase::createObject(static_cast<uint32_t>(tag), false));
    if (msg == nullptr) {
        Log().logError(kNewMessage, "Error identifying the object received. TagID = [%u]", static_cast<uint32_t>(tag));
        return nullptr;
    }
    msg->wipeBitset();
    if (!unserializeBinaryRecur(*msg, in, buf.GetLength(), version, ctx, keep)) {
        Log().logError(kNewMessage, "Error unserializing from buffer on object [%s]", msg->getTagName().c_str());
        return nullptr;
    }
    // The caller owns the returned message.
    return msg.release();
}

// ---- The forwards.

int NNMessageBase::SerializeBinary(BinaryBuffer& buffer)
{
    // Serializes with version 2 and the process-wide decoder for passwords.
    return BinarySerializer::serialize(*this, buffer, 2);
}

int NNMessageBase::SerializeBinary(BinaryBuffer& buffer, int version)
{
    return BinarySerializer::serialize(*this, buffer, version);
}

int NNMessageBase::UnserializeBinary(BinaryBuffer& buffer)
{
    // keep is false, so the message is reset before reading, and passwords are decrypted without a
    // context.
    return BinarySerializer::unserialize(*this, buffer, nullptr, false);
}

int XMLEncoder::SerializeBinary(NNMessageBase& message, BinaryBuffer& buffer, int version)
{
    // The encoder's flags and context reach the password encryption through the parameters.
    const BinarySerializer::BinarySerializerParameters params(&encodingFlags, contextInfo);
    return BinarySerializer::serialize(message, buffer, version, &params);
}

int XMLDecoder::UnserializeBinary(NNMessageBase& message, BinaryBuffer& buffer)
{
    // Reads with no context, whatever contextInfo this decoder holds.
    return BinarySerializer::unserialize(message, buffer, nullptr, false);
}

int XMLDecoder::UnserializeBinary(NNMessageBase& message, BinaryBuffer& buffer, KwXMLContextInfo* context)
{
    // The context is stored in the decoder as well as passed down to the password decryption.
    contextInfo = context;
    return BinarySerializer::unserialize(message, buffer, context, false);
}

NNMessageBase* XMLDecoder::UnserializeBinary(BinaryBuffer& buffer, KwXMLContextInfo* context)
{
    contextInfo = context;
    // Creates a message from the buffer's tag; the caller owns it.
    return BinarySerializer::unserialize(buffer, context, false);
}

NNMessageBase* XMLDecoder::UnserializeBinary(BinaryBuffer& buffer)
{
    // Creates a message from the buffer's tag with no context for password decryption.
    return BinarySerializer::unserialize(buffer, nullptr, false);
}
