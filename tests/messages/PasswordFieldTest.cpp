// Password fields: the wire form written and read back, the handler registry with the contexts
// its handlers receive, and the plain and version-8 forms through the real stored-password
// converter (the crypto library placed in the test's working directory).
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/StoredPassword.h"
#include "LoggedLine.h"
#include "base/KWPI_Focus.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLChstring.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLEncodeDecodeUtils.h"
#include "msggen/MsgTestFields.h"

namespace password_field_test {

namespace A = MsgTest::fields::AllKinds;

// What the test handlers saw last.
struct Seen {
    // Stays -1 until a handler runs, then holds the encryption type that handler's context
    // reported. Tests reset seen to Seen() first, so a -1 afterwards shows that no handler was
    // called.
    int type = -1;
    // Compared by address with a decoder's own context, to tell whether the decoder passed its
    // context on or gave the handler another one.
    KwXMLContextInfo* context = nullptr;
    // The "MessageInfo" parameter the handler's context carried, compared by address with the int
    // a test registered.
    void* messageInfo = nullptr;
    // The "reEncrypt" parameter's value while the handler ran, 0 when it had none.
    int reEncrypt = 0;
} seen;

// Every test handler calls this first, so one shared record shows which handler ran last and with
// what. A null context leaves the type at -1 and both pointers null.
void Record(KwXMLContextInfo* context)
{
    seen.context = context;
    seen.type = context != nullptr ? context->getPasswordEncType() : -1;
    seen.messageInfo = context != nullptr ? context->getParam("MessageInfo") : nullptr;
    // The parameter comes back untyped and is read as an int. A missing parameter, like a missing
    // context, leaves the recorded value 0.
    const int* reEncrypt = context != nullptr ? static_cast<const int*>(context->getParam("reEncrypt")) : nullptr;
    seen.reEncrypt = reEncrypt != nullptr ? *reEncrypt : 0;
}

// Test encryption handler that brackets its input, so "secret" becomes "[secret]". A written
// password therefore shows plainly that this handler produced it.
bstring Wrap(bstring in, KwXMLContextInfo* context)
{
    Record(context);
    return bstring("[" + in.m_str + "]");
}

// Inverse of Wrap: drops the first and last character, so "[secret]" gives "secret". A text
// shorter than two characters comes back unchanged.
bstring Unwrap(bstring in, KwXMLContextInfo* context)
{
    Record(context);
    const std::string& text = in.m_str;
    return bstring(text.size() >= 2 ? text.substr(1, text.size() - 2) : text);
}

// The plain text of a stored password of this test's converter.
bstring StoredToPlain(bstring in, KwXMLContextInfo* context)
{
    // Reads the input as a version-2 stored password, whatever type the caller was handling, and
    // decrypts it through the crypto library loaded by the fixture.
    Record(context);
    return pstring(in.m_str, Annotation::KWPASSWORD_ENCRYPTION_VER2).getPlainPassword();
}

class PasswordFieldTest : public cryptotest::LoadedLibraryTest {
protected:
    // Cached keys are cleared and the key registry base is pointed at the test folder before any
    // password is converted. seen is cleared so that handler calls from an earlier test cannot
    // satisfy this test's checks.
    void SetUp() override
    {
        LoadedLibraryTest::SetUp();
        KWPassword::resetKeysForTest();
        KWPassword::setMachineRegBaseForTest((folder / "etc").c_str());
        KWPI_Focus::setFocus("Instance001");
        seen = Seen();
    }
    void TearDown() override
    {
        // The handler tables are static and outlive each test. They hold types 0 to 10, and the
        // registry test shows type 11 is refused, so this loop clears every slot a test could have
        // filled.
        for (int type = 0; type <= 10; ++type) {
            XMLDecoder::registerPasswordEncAlgo(static_cast<Annotation::PasswordEncryptType>(type), nullptr);
            XMLDecoder::registerPasswordDecAlgo(static_cast<Annotation::PasswordEncryptType>(type), nullptr);
        }
        KWPassword::resetKeysForTest();
        // A null base undoes the redirection made in SetUp before the library is unloaded.
        KWPassword::setMachineRegBaseForTest(nullptr);
        LoadedLibraryTest::TearDown();
    }
    // An encoding failure is reported through EXPECT, and the test goes on with whatever text
    // holds.
    static std::string Base64(const std::string& bytes)
    {
        std::string text;
        EXPECT_TRUE(base64Encode(bytes, text));
        return text;
    }
    // Reads a wire form back as the XML reader hands it over: UTF-16, one unit per byte.
    static bool Read(XMLDecoder& decoder, const std::string& wire, pstring*& out)
    {
        // The cast lets each byte, the leading type byte included, become one UTF-16 unit in the
        // assignment below. For example "\x04..." starts with the unit 4.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(wire.c_str());
        XMLChstring text;
        text = bytes;
        // Returns the decoder's success flag. On success out points to a new pstring that the
        // caller deletes.
        return decoder.decryptPassword(Field(), text.c_str(), out);
    }
    static const FieldDef& Field()
    {
        // Kept static so that the returned reference into its class definition stays valid after
        // the call.
        static const NNMessageBase all(7, 2);
        return all.classDef()->fields[A::secret_field];
    }
};

TEST_F(PasswordFieldTest, WireFormsWithoutHandlers)
{
    XMLDecoder decoder;
    const std::string stored = kwtest::StoredPassword("secret");
    struct Case {
        std::string text;
        int type;
        std::string wire;
    };
    // The wire form is the type byte followed by the text in base64, except for type 1, which is
    // written as it stands, and type 0, which is bare base64. The type 9 case shows the text
    // ending at its embedded NUL, so only "cut" is encoded.
    const Case cases[] = {
        {"plain text", 1, "plain text"},
        {stored, 4, "\x04" + Base64(stored)},
        {"raw", 0, Base64("raw")},
        {std::string("cut\0here", 8), 9, "\x09" + Base64("cut")},
    };
    for (const Case& c : cases) {
        pstring password(c.text, c.type);
        // Starts as "old" to show that the writer replaces the output rather than appending to it.
        std::string out = "old";
        EXPECT_EQ(decoder.encryptPassword(0, password, out), 0);
        EXPECT_EQ(out, c.wire);
    }
    // The base64 text of the stored password ends in a newline, and the writer keeps it, so
    // reading has to accept it.
    EXPECT_EQ(cases[1].wire.back(), '\n');

    // Read back without a context: plain texts and stored forms come back as they were sent; a
    // bare base64 text is taken for a plain password.
    pstring* read = nullptr;
    ASSERT_TRUE(Read(decoder, cases[1].wire, read));
    EXPECT_EQ(read->m_str, stored);
    EXPECT_EQ(read->getEncryptionType(), 4);
    // The decoder remembers the type byte of the last password it read.
    EXPECT_EQ(decoder.currentPasswordType, 4);
    delete read;
    // A text with no leading type byte is read as a plain password of type 1.
    ASSERT_TRUE(Read(decoder, "letters", read));
    EXPECT_EQ(read->m_str, "letters");
    EXPECT_EQ(read->getEncryptionType(), 1);
    EXPECT_EQ(decoder.currentPasswordType, 1);
    delete read;
    // Type 0 does not round-trip: its bare base64 comes back undecoded, as a plain password.
    ASSERT_TRUE(Read(decoder, cases[2].wire, read));
    EXPECT_EQ(read->m_str, cases[2].wire);
    EXPECT_EQ(read->getEncryptionType(), 1);
    delete read;
}

TEST_F(PasswordFieldTest, ReadingFailsWithoutItsHandler)
{
    XMLDecoder decoder;
    CapturingDebugLog log(0);
    pstring* read = nullptr;
    // Type 9 with no decryption handler: reading fails, out stays null, and two log lines name the
    // type.
    EXPECT_FALSE(Read(decoder, "\x09" + Base64("x"), read));
    EXPECT_EQ(read, nullptr);
    const std::vector<CapturedLine> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].text, "Password Decryption Handler Not Found for type [9]");
    EXPECT_EQ(lines.back().text, "Password Decryption Handler Not Found for Type 9");

    // Type 11 has no table entry, so it never reads, with or without a context.
    EXPECT_FALSE(Read(decoder, "\x0B" + Base64("x"), read));
    // A decoder built with a context still has no table entry to look up for type 11.
    KwXMLContextInfo context;
    XMLDecoder withContext(&context);
    EXPECT_FALSE(Read(withContext, "\x0B" + Base64("x"), read));
    // A valid type byte followed by text that is not base64 also fails.
    EXPECT_FALSE(Read(decoder, "\x09not base64!", read));
    EXPECT_EQ(read, nullptr);
}

TEST_F(PasswordFieldTest, RegistryRefusesTypesOutsideTheTables)
{
    CapturingDebugLog log(10);
    // Both registrations of type 11 are refused and logged as out of range. Lookups of 11 and of
    // -1 find nothing.
    XMLDecoder::registerPasswordEncAlgo(Annotation::KWPASSWORD_ENCRYPTION_VER8, &Wrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::KWPASSWORD_ENCRYPTION_VER8, &Wrap);
    EXPECT_EQ(XMLDecoder::GetRegisteredPasswordEncAlgo(11), nullptr);
    EXPECT_EQ(XMLDecoder::GetRegisteredPasswordDecAlgo(11), nullptr);
    EXPECT_EQ(XMLDecoder::GetRegisteredPasswordEncAlgo(-1), nullptr);
    EXPECT_TRUE(LoggedLine(log, "Password Encryption Algorithm for type [11] out of range "));
    EXPECT_TRUE(LoggedLine(log, "Password Encryption Algorithm type [11] out of range"));

    // Type 9 lies inside the tables, so these registrations succeed and are logged with the type's
    // name.
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, &Unwrap);
    EXPECT_EQ(XMLDecoder::GetRegisteredPasswordEncAlgo(9), &Wrap);
    EXPECT_EQ(XMLDecoder::GetRegisteredPasswordDecAlgo(9), &Unwrap);
    EXPECT_TRUE(LoggedLine(log, "Successfully Registered Password Encryption Algorithm for type = [9] [BASE64]"));
    EXPECT_TRUE(LoggedLine(log, "Successfully Registered Password Encryption Algorithm for type = [9]"));

    bstring out;
    // The free function finds Unwrap for type 9 and returns 0. For type 10, which has no handler,
    // it returns 6, and the log names the type.
    EXPECT_EQ(DecryptPasswordString(bstring("[x]"), out, Annotation::BASE64, nullptr), 0);
    EXPECT_EQ(out.m_str, "x");
    EXPECT_EQ(DecryptPasswordString(bstring("x"), out, Annotation::KWPASSWORD_ENCRYPTION_VER5, nullptr), 6);
    EXPECT_TRUE(LoggedLine(log, "Handler is not Registered for the encryption type:[10][KWPASSWORD_ENCRYPTION_VER5]"));
}

TEST_F(PasswordFieldTest, WritingConvertsToTheOutputType)
{
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::KWPASSWORD_ENCRYPTION_VER2, &StoredToPlain);
    EncodingFlags flags;
    flags.outputPasswordType = Annotation::BASE64;
    // Every password this decoder writes is converted to type 9, whatever type it holds.
    XMLDecoder decoder(flags);

    // A stored password is made plain first, then handed to the output type's handler.
    pstring stored(kwtest::StoredPassword("secret"), Annotation::KWPASSWORD_ENCRYPTION_VER2);
    std::string out;
    // The stored form is first made plain by StoredToPlain, giving "secret", and Wrap then turns
    // that into "[secret]". seen.type is 9 because Wrap ran last. The caller's pstring keeps type
    // 4.
    ASSERT_EQ(decoder.encryptPassword(0, stored, out), 0);
    EXPECT_EQ(out, "\x09" + Base64("[secret]"));
    EXPECT_EQ(seen.type, Annotation::BASE64);
    EXPECT_EQ(stored.getEncryptionType(), Annotation::KWPASSWORD_ENCRYPTION_VER2);

    // The decoder's own context goes to the handler when it has one.
    KwXMLContextInfo context;
    XMLDecoder withContext(flags, &context);
    pstring plain("p", Annotation::PLAIN_TEXT);
    ASSERT_EQ(withContext.encryptPassword(0, plain, out), 0);
    // The handler receives this decoder's own context, not a copy of it.
    EXPECT_EQ(seen.context, &context);

    // Kept forms ignore the output type; a missing handler fails but for plain text.
    flags.keepPasswordForm = true;
    XMLDecoder keeping(flags);
    // With the form kept, plain "p" is written as "p" even though the output type is 9.
    ASSERT_EQ(keeping.encryptPassword(0, plain, out), 0);
    EXPECT_EQ(out, "p");
    flags.keepPasswordForm = false;
    flags.outputPasswordType = Annotation::KWPASSWORD_ENCRYPTION_VER5;
    out = "untouched";
    // Type 10 has no encryption handler, so the call returns 6 and leaves out unchanged.
    EXPECT_EQ(XMLDecoder(flags).encryptPassword(0, plain, out), 6);
    EXPECT_EQ(out, "untouched");
    flags.outputPasswordType = Annotation::PLAIN_TEXT;
    // A plain-text output type still decrypts the stored form, but no encryption handler runs.
    ASSERT_EQ(XMLDecoder(flags).encryptPassword(0, stored, out), 0);
    EXPECT_EQ(out, "secret");
}

TEST_F(PasswordFieldTest, ReadingDecryptsAndReEncryptsForTheContext)
{
    XMLDecoder::registerPasswordDecAlgo(Annotation::BASE64, &Unwrap);
    XMLDecoder plainReader;
    pstring* read = nullptr;
    // With no context of its own, Unwrap still runs and reports type 9. The result is plain text.
    ASSERT_TRUE(Read(plainReader, "\x09" + Base64("[secret]"), read));
    EXPECT_EQ(read->m_str, "secret");
    EXPECT_EQ(read->getEncryptionType(), Annotation::PLAIN_TEXT);
    EXPECT_EQ(seen.type, Annotation::BASE64);
    delete read;

    // A context of type 9 wants the password in that type again: its encryption handler runs.
    KwXMLContextInfo context;
    context.setPasswordEncType(Annotation::BASE64);
    XMLDecoder reader(&context);
    {
        CapturingDebugLog log(0);
        // Decryption succeeds, but re-encrypting to the context's type 9 has no handler, so the
        // whole read fails.
        EXPECT_FALSE(Read(reader, "\x09" + Base64("[secret]"), read));
        EXPECT_TRUE(LoggedLine(log, " Password Encryption Handler Not Registered for Type 9"));
    }
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    // Unwrap and then Wrap run, so the sender's "[secret]" comes back with type 9.
    ASSERT_TRUE(Read(reader, "\x09" + Base64("[secret]"), read));
    EXPECT_EQ(read->m_str, "[secret]");
    EXPECT_EQ(read->getEncryptionType(), Annotation::BASE64);
    delete read;

    // A pass-through context keeps the decoded text and its type.
    context.setPasswordEncType(Annotation::PASS_THROUGH);
    // Neither handler's effect shows: the text is the base64-decoded "[secret]", and it keeps the
    // sender's type 9.
    ASSERT_TRUE(Read(reader, "\x09" + Base64("[secret]"), read));
    EXPECT_EQ(read->m_str, "[secret]");
    EXPECT_EQ(read->getEncryptionType(), Annotation::BASE64);
    delete read;
}

TEST_F(PasswordFieldTest, SessionEncryptionNeedsTheMessageInfo)
{
    XMLDecoder::registerPasswordDecAlgo(Annotation::SESSION_ENCRYPTION, &Unwrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::SESSION_PLUS_KWPASSWORD_VER2, &Unwrap);
    KwXMLContextInfo context;
    XMLDecoder reader(&context);
    pstring* read = nullptr;
    {
        CapturingDebugLog log(0);
        // Type 2 needs "MessageInfo" in the context. Without it the read still succeeds, but the
        // text is left encrypted.
        ASSERT_TRUE(Read(reader, "\x02" + Base64("[s]"), read));
        EXPECT_TRUE(LoggedLine(log, "Password Encryption Type is SESSION_ENCRYPTION. Context Object Not Passed.Exiting Decryption"));
        // The refused text stays as it came, and so does its type.
        EXPECT_EQ(read->m_str, "[s]");
        EXPECT_EQ(read->getEncryptionType(), Annotation::SESSION_ENCRYPTION);
        delete read;
    }

    int messageInfo = 42;
    context.addParam("MessageInfo", &messageInfo);
    // With the message information present, Unwrap runs and the result carries type 3 of the
    // stored form.
    ASSERT_TRUE(Read(reader, "\x02" + Base64("[s]"), read));
    EXPECT_EQ(read->m_str, "s");
    EXPECT_EQ(read->getEncryptionType(), Annotation::KWPASSWORD_ENCRYPTION_VER3);
    // The handler received the decoder's "MessageInfo" pointer and a "reEncrypt" value of 1, but
    // in a context other than the decoder's own.
    EXPECT_EQ(seen.messageInfo, &messageInfo);
    EXPECT_EQ(seen.reEncrypt, 1);
    EXPECT_NE(seen.context, &context);
    delete read;

    // The type 7 read yields the version-2 stored form, and "reEncrypt" is 0 for it.
    ASSERT_TRUE(Read(reader, "\x07" + Base64("[s]"), read));
    EXPECT_EQ(read->getEncryptionType(), Annotation::KWPASSWORD_ENCRYPTION_VER2);
    EXPECT_EQ(seen.reEncrypt, 0);
    delete read;

    CapturingDebugLog log(0);
    bstring empty;
    // ProcessPasswordAnnotation reads currentPasswordType, so that field is set before each call.
    // An empty input and type 1 both return 1 and are logged.
    reader.currentPasswordType = Annotation::SESSION_ENCRYPTION;
    EXPECT_EQ(reader.ProcessPasswordAnnotation(empty, false), 1);
    EXPECT_TRUE(LoggedLine(log, "Empty Password Input String"));
    bstring text("x");
    reader.currentPasswordType = 1;
    EXPECT_EQ(reader.ProcessPasswordAnnotation(text, false), 1);
    EXPECT_TRUE(LoggedLine(log, "Password Encryption Type[1] is not Valid. Exiting Decoding"));
}

TEST_F(PasswordFieldTest, RefusedDecryptionKeepsTheSendersForm)
{
    XMLDecoder::registerPasswordDecAlgo(Annotation::SESSION_ENCRYPTION, &Unwrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::SESSION_PLUS_KWPASSWORD_VER2, &Unwrap);
    XMLDecoder::registerPasswordDecAlgo(Annotation::SESSION_PLUS_KWPASSWORD_VER3, &Unwrap);
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    // Contexts without the message information the session forms need: none, an empty one, and
    // one that wants the password in type 9 again.
    KwXMLContextInfo empty;
    KwXMLContextInfo reEncrypting;
    reEncrypting.setPasswordEncType(Annotation::BASE64);
    // Null, an empty context, and a context asking for type 9. None of them carries "MessageInfo".
    KwXMLContextInfo* const contexts[] = {nullptr, &empty, &reEncrypting};
    const int sessionTypes[] = {Annotation::SESSION_ENCRYPTION, Annotation::SESSION_PLUS_KWPASSWORD_VER2,
                                Annotation::SESSION_PLUS_KWPASSWORD_VER3};
    for (KwXMLContextInfo* context : contexts) {
        for (int type : sessionTypes) {
            const std::string wire = std::string(1, static_cast<char>(type)) + Base64("[s]");
            XMLDecoder reader(context);
            seen = Seen();
            pstring* read = nullptr;
            ASSERT_TRUE(Read(reader, wire, read)) << type;
            EXPECT_EQ(read->m_str, "[s]") << type;
            EXPECT_EQ(read->getEncryptionType(), type) << type;
            // Not even Wrap runs for the context that asks for type 9.
            EXPECT_EQ(seen.context, nullptr) << "no handler runs on the refused text";
            // Written again, the password travels on as it came.
            std::string out;
            // A default decoder writes the refused password back byte for byte as it was received.
            EXPECT_EQ(XMLDecoder().encryptPassword(0, *read, out), 0);
            EXPECT_EQ(out, wire);
            delete read;
        }
    }
}

TEST_F(PasswordFieldTest, WritingWithoutThePlainTextFails)
{
    // No decryption handler for the stored forms: the password cannot become plain text, so it is
    // neither written as plain text nor encrypted a second time.
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    const pstring stored[] = {pstring(kwtest::StoredPassword("secret"), Annotation::KWPASSWORD_ENCRYPTION_VER2),
                              pstring("[s]", Annotation::SESSION_ENCRYPTION)};
    const int targets[] = {Annotation::PLAIN_TEXT, Annotation::BASE64};
    // Taken by value, so each case works on its own copy of the array element.
    for (pstring password : stored) {
        for (int target : targets) {
            EncodingFlags flags;
            flags.outputPasswordType = target;
            CapturingDebugLog log(0);
            std::string out = "untouched";
            // No decryption handler is registered for types 4 or 2, so the call returns 6, out is
            // left alone, and neither Wrap nor any other handler runs.
            EXPECT_EQ(XMLDecoder(flags).encryptPassword(0, password, out), 6) << target;
            EXPECT_EQ(out, "untouched") << target;
            EXPECT_EQ(seen.context, nullptr) << target;
            // The expected log line names the password's own type: 4 for the stored form, 2 for
            // the session form.
            EXPECT_TRUE(LoggedLine(log, "Handler is not Registered for the encryption type:[" +
                                            std::to_string(password.getEncryptionType()) + "]" +
                                            (password.getEncryptionType() == 4 ? "[KWPASSWORD_ENCRYPTION_VER2]"
                                                                                 : "[SESSION_ENCRYPTION]")));
        }
    }
}

TEST_F(PasswordFieldTest, UnknownAndPassThroughTextIsPlain)
{
    // Types 0 and 6 hold what readers take as plain text: it goes to the output type as it stands,
    // with no decryption handler asked for (and none run when one is registered).
    XMLDecoder::registerPasswordEncAlgo(Annotation::BASE64, &Wrap);
    struct Case {
        int type;
        int target;
        bool decryptorRegistered;
        std::string wire;
    };
    const Case cases[] = {
        {Annotation::UNKNOWN, Annotation::BASE64, false, "\x09" + Base64("[raw]")},
        {Annotation::PASS_THROUGH, Annotation::BASE64, false, "\x09" + Base64("[raw]")},
        {Annotation::UNKNOWN, Annotation::PLAIN_TEXT, false, "raw"},
        {Annotation::PASS_THROUGH, Annotation::PLAIN_TEXT, false, "raw"},
        {Annotation::PASS_THROUGH, Annotation::BASE64, true, "\x09" + Base64("[raw]")},
    };
    for (const Case& c : cases) {
        // Sets or clears the type's decryptor before each case, since registrations persist across
        // iterations.
        XMLDecoder::registerPasswordDecAlgo(static_cast<Annotation::PasswordEncryptType>(c.type),
                                            c.decryptorRegistered ? &Unwrap : nullptr);
        EncodingFlags flags;
        flags.outputPasswordType = c.target;
        pstring password("raw", c.type);
        std::string out = "untouched";
        seen = Seen();
        EXPECT_EQ(XMLDecoder(flags).encryptPassword(0, password, out), 0) << c.type << " to " << c.target;
        EXPECT_EQ(out, c.wire) << c.type << " to " << c.target;
        // Only a type 9 target runs Wrap. A plain-text target runs nothing, so seen.type stays -1,
        // and a registered Unwrap is never asked.
        EXPECT_EQ(seen.type, c.target == Annotation::BASE64 ? Annotation::BASE64 : -1) << "only the encryption runs";
    }
}

TEST_F(PasswordFieldTest, PlainAndVersionEightForms)
{
    const std::string stored = kwtest::StoredPassword("secret");
    // Only type 1 and the stored types 4 and 5 yield text; other types give an empty string. A
    // type 4 text that the converter cannot read also gives an empty string.
    EXPECT_EQ(pstring("text", 1).getPlainPassword().m_str, "text");
    EXPECT_EQ(pstring("text", 0).getPlainPassword().m_str, "");
    EXPECT_EQ(pstring("text", 2).getPlainPassword().m_str, "");
    EXPECT_EQ(pstring(stored, 4).getPlainPassword().m_str, "secret");
    EXPECT_EQ(pstring(stored, 5).getPlainPassword().m_str, "secret");
    EXPECT_EQ(pstring("3nothex", 4).getPlainPassword().m_str, "");

    const pstring v8("8abcdef", 11);
    // A password that already has type 11 is returned as it is.
    const pstring same = v8.getV8Password();
    EXPECT_EQ(same.m_str, "8abcdef");
    EXPECT_EQ(same.getEncryptionType(), 11);
    // A plain password is not converted: the text comes back empty and the type stays 1, and an
    // empty type 4 text keeps type 4.
    const pstring fromPlain = pstring("text", 1).getV8Password();
    EXPECT_EQ(fromPlain.m_str, "");
    EXPECT_EQ(fromPlain.getEncryptionType(), 1);
    const pstring empty = pstring("", 4).getV8Password();
    EXPECT_EQ(empty.getEncryptionType(), 4);

    // A stored password converts to type 11 with text beginning with '8'. The converter still
    // reads that text as a type 4 stored password.
    const pstring converted = pstring(stored, 4).getV8Password();
    ASSERT_EQ(converted.getEncryptionType(), 11);
    ASSERT_FALSE(converted.m_str.empty());
    EXPECT_EQ(converted.m_str[0], '8');
    EXPECT_EQ(pstring(converted.m_str, 4).getPlainPassword().m_str, "secret");
    // An unreadable stored text gives an empty result of type 1.
    const pstring failed = pstring("3nothex", 4).getV8Password();
    EXPECT_EQ(failed.m_str, "");
    EXPECT_EQ(failed.getEncryptionType(), 1);

    pstring unchanged("keep", 4);
    // For a type 4 password this leaves the held text as it was.
    unchanged.setEncryptedPassword("other");
    EXPECT_EQ(unchanged.m_str, "keep");
}

}  // namespace password_field_test
