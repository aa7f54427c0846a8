// Commands: the request header, retries by errno and host status, the status and sense paths,
// unit attentions, private copies of closed targets, and the driver's asynchronous interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "UXScsiFixture.h"
#include "scsi/KWScsiTimeouts.h"

namespace ux_scsi_send_test {

using kwtest::CheckCondition;
using kwtest::ScsiReply;

// Asks for 36 bytes of standard data, the size of m_data in the fixture.
const unsigned char kInquiry[6] = {0x12, 0, 0, 0, 36, 0};
const unsigned char kWrite6[6] = {0x0A, 0, 0, 0, 1, 0};

// Each of these helpers builds a reply that differs from the default good reply in one field only.
ScsiReply Host(unsigned short host)
{
    ScsiReply reply;
    reply.host = host;
    return reply;
}
ScsiReply Errno(int error)
{
    ScsiReply reply;
    reply.error = error;
    return reply;
}
ScsiReply Status(unsigned char status)
{
    ScsiReply reply;
    reply.status = status;
    return reply;
}

// The target is opened in SetUp and closed in TearDown, so each case starts from an open device
// and leaves no busy lock behind.
class UXScsiSend : public scsitest::UXScsiFixture {
protected:
    void SetUp() override
    {
        UXScsiFixture::SetUp();
        UXScsi::open(m_target, 0);
    }
    void TearDown() override
    {
        m_target.close();
        UXScsiFixture::TearDown();
    }
    // Replaces the fake's queued replies. Once they are used up the fake answers with good status,
    // which the send counts below rely on (three scripted replies, four sends).
    void Script(std::initializer_list<ScsiReply> replies) { Disk().replies.assign(replies.begin(), replies.end()); }
    int Inquiry(void* sense = nullptr, int senseLength = 0, bool retryUnitAttention = true)
    {
        return UXScsi::send(m_target, kInquiry, 6, m_data, 36, false, retryUnitAttention, sense, senseLength, 0);
    }
    // Every header the fake records is one command it received, retries included.
    size_t Sent() { return Disk().headers.size(); }

    UXScsiTarget m_target{"/dev/sg1"};
    unsigned char m_data[36] = {};
};

// The exception a command throws, with its type's part.
struct Failure {
    std::string text;
    int status = -2;
    int error = 0;
    unsigned char key = 0;
    std::string kind;
};

Failure Fail(const std::function<void()>& body)
{
    Failure failure;
    try {
        body();
        failure.kind = "none";
    } catch (const KwScsiException& e) {
        failure = {e.message, e.getScsiStatus(), e.err_no, e.sense().key(), "scsi"};
    } catch (const KwException& e) {
        failure = {e.message, -2, e.err_no, 0, "plain"};
    }
    return failure;
}

TEST_F(UXScsiSend, TheRequestHeaderCarriesTheCommand)
{
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m_data) + 8, 8), "FAKEVEND");
    unsigned char block[512];
    const unsigned char write10[10] = {0x2A, 0, 0, 0, 0, 8, 0xAA, 0, 1, 0};
    EXPECT_EQ(UXScsi::send(m_target, write10, 10, block, 512, true, false, nullptr, 0, 7), 0);
    // A null buffer sends no data whatever length is given.
    EXPECT_EQ(UXScsi::send(m_target, kInquiry, 6, nullptr, 36, false, false, nullptr, 0, 0), 0);
    ASSERT_EQ(Sent(), 3u);
    const sg_io_hdr_t& inquiry = Disk().headers[0];
    EXPECT_EQ(inquiry.interface_id, 'S');
    EXPECT_EQ(inquiry.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(inquiry.cmd_len, 6);
    EXPECT_EQ(inquiry.mx_sb_len, 255);
    EXPECT_EQ(inquiry.dxfer_len, 36u);
    EXPECT_EQ(inquiry.dxferp, m_data);
    // With a timeout argument of 0, the timeout comes from getScsiTimeout for the opcode, given in
    // seconds and sent in milliseconds; the 7 given to the write became 7000.
    EXPECT_EQ(inquiry.timeout, static_cast<unsigned int>(getScsiTimeout(0x12)) * 1000u);
    EXPECT_EQ(inquiry.flags, 0u);
    const sg_io_hdr_t& write = Disk().headers[1];
    EXPECT_EQ(write.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(write.timeout, 7000u);
    EXPECT_EQ(Disk().cdbs[1], std::vector<unsigned char>(write10, write10 + 10));
    const sg_io_hdr_t& none = Disk().headers[2];
    EXPECT_EQ(none.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(none.dxfer_len, 0u);
    EXPECT_EQ(none.dxferp, nullptr);
}

TEST_F(UXScsiSend, TheFakeDeviceAnswersTheInquiryPages)
{
    // What the inventory reads of a device: its type, serial number and world-wide name.
    Disk().peripheralType = 8;
    Disk().serial = "XYZ42";
    unsigned char page[128] = {};
    const unsigned char standard[6] = {0x12, 0x00, 0x00, 0x00, 0x80, 0x00};
    // A timeout of -1 is accepted as well.
    ASSERT_EQ(UXScsi::send(m_target, standard, 6, page, 128, false, true, nullptr, 0, -1), 0);
    EXPECT_EQ(page[0] & 0x1F, 8);
    // The fake's product field, padded with blanks to its 16 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page) + 16, 16), "FAKE DISK       ");
    const unsigned char serial[6] = {0x12, 0x01, 0x80, 0x00, 0x80, 0x00};
    unsigned char sense[16];
    ASSERT_EQ(UXScsi::send(m_target, serial, 6, page, 128, false, true, sense, 16, -1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page) + 4, page[3]), "XYZ42");
    const unsigned char identification[6] = {0x12, 0x01, 0x83, 0x00, 0x80, 0x00};
    ASSERT_EQ(UXScsi::send(m_target, identification, 6, page, 128, false, true, sense, 16, -1), 0);
    EXPECT_EQ(page[1], 0x83);
    EXPECT_EQ(page[5] & 0x0F, 3);
    EXPECT_EQ(page[8], 0x50);
    EXPECT_EQ(page[15], 0x78);
}

TEST_F(UXScsiSend, BadCdbsFailBeforeAnythingIsSent)
{
    const unsigned char cdb[16] = {0x12};
    // Any length other than 6, 10, 12 or 16 is refused, negative ones included.
    for (int length : {0, 5, 8, 11, 17, -6}) {
        EXPECT_EQ(Fail([&] { UXScsi::send(m_target, cdb, length, nullptr, 0, false, false, nullptr, 0, 0); }).text,
                  "Invalid CDB length: must be either 6, 10, 12 or 16.");
    }
    EXPECT_EQ(Fail([&] { UXScsi::send(m_target, nullptr, 6, nullptr, 0, false, false, nullptr, 0, 0); }).text,
              "Invalid pointer to CDB command.");
    EXPECT_EQ(Fail([&] { UXScsi::send(m_target, cdb, 6, m_data, -1, false, false, nullptr, 0, 0); }).text,
              "Invalid data length: may not be negative.");
    // None of the refused calls reached the fake.
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(UXScsiSend, CheckConditionThrowsTheSenseOrHandsItBack)
{
    Script({CheckCondition(0x02, 0x3A, 0x00)});
    const Failure failure = Fail([&] { Inquiry(); });
    EXPECT_EQ(failure.kind, "scsi");
    EXPECT_EQ(failure.text, "INQUIRY SCSI command to scsidev@scsi2:0.1.0 failed: Medium Not Present (0x02, 0x3a, 0x00)");
    // Without a sense buffer a CHECK CONDITION throws a KwScsiException with status -1 and the
    // sense key, here 2.
    EXPECT_EQ(failure.status, -1);
    EXPECT_EQ(failure.key, 2);

    // With a sense buffer: status 2 and the sense data, at most the buffer's length.
    unsigned char sense[20];
    memset(sense, 0xEE, sizeof(sense));
    Script({CheckCondition(0x02, 0x3A, 0x00)});
    // With a sense buffer the call returns status 2 and copies only as many sense bytes as the
    // given length, 14, so byte 14 keeps its 0xEE.
    EXPECT_EQ(Inquiry(sense, 14), 2);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_EQ(sense[13], 0x00);
    EXPECT_EQ(sense[14], 0xEE);

    // The sense buffer is filled also after success, cleared of what stood there.
    EXPECT_EQ(Inquiry(sense, 20), 0);
    EXPECT_EQ(sense[0], 0);
    EXPECT_EQ(sense[19], 0);

    // Recovered errors are success; status 0x11 is handled like CHECK CONDITION.
    Script({CheckCondition(0x01, 0x5B, 0x02)});
    // Sense key 1 counts as success.
    EXPECT_EQ(Inquiry(), 0);
    ScsiReply odd = CheckCondition(0x03, 0x11, 0x00);
    odd.status = 0x11;
    Script({odd});
    // With status 0x11 the sense data is decoded and thrown just as for CHECK CONDITION.
    EXPECT_EQ(Fail([&] { Inquiry(); }).text,
              "INQUIRY SCSI command to scsidev@scsi2:0.1.0 failed: Unrecovered Read Error (0x03, 0x11, 0x00)");
}

TEST_F(UXScsiSend, OtherStatusesThrowWithTheirName)
{
    struct Case {
        unsigned char status;
        const char* name;
    };
    for (const Case& c : {Case{0x18, "RESERVATION_CONFLICT"}, Case{0x08, "BUSY"}, Case{0x22, "COMMAND_TERMINATED"},
                          Case{0x10, "INTERMEDIATE_GOOD"}, Case{0x28, "UNKNOWN (0x28)"}}) {
        Script({Status(c.status)});
        const Failure failure = Fail([&] { Inquiry(); });
        EXPECT_EQ(failure.kind, "scsi");
        EXPECT_EQ(failure.text,
                  std::string("INQUIRY SCSI command to scsidev@scsi2:0.1.0 failed with status=") + c.name);
        // These statuses are reported by name, and the exception's status is the raw value.
        EXPECT_EQ(failure.status, c.status);
    }
    // Sense data that is not in fixed format cannot be read.
    ScsiReply descriptor = CheckCondition(0x02, 0x3A, 0x00);
    // Response code 0x72 instead of 0x70 leaves the sense unreadable, so a plain exception without
    // status is thrown.
    descriptor.sense[0] = 0x72;
    Script({descriptor});
    const Failure failure = Fail([&] { Inquiry(); });
    EXPECT_EQ(failure.kind, "plain");
    EXPECT_EQ(failure.text, "Unknown error while sending INQUIRY SCSI command to scsidev@scsi2:0.1.0");
}

TEST_F(UXScsiSend, HostStatusesAndErrnosShareTheRetryCount)
{
    // INQUIRY is repeated up to 5 times.
    Script({Host(0x02), Host(0x02), Host(0x02), Host(0x02), Host(0x02), Host(0x02)});
    Failure failure = Fail([&] { Inquiry(); });
    EXPECT_EQ(failure.text, "Host threw status 0x02 while processing command INQUIRY sent to scsidev@scsi2:0.1.0");
    // One send plus five retries.
    EXPECT_EQ(Sent(), 6u);

    Disk().headers.clear();
    Script({Host(0x01)});
    EXPECT_EQ(Fail([&] { Inquiry(); }).text,
              "Host threw status 0x01 while processing command INQUIRY sent to scsidev@scsi2:0.1.0");
    // Host status 0x01 fails on the first send.
    EXPECT_EQ(Sent(), 1u);

    // Passed host statuses and retries that end well.
    Disk().headers.clear();
    // Seven scripted replies and one default good reply spread over three successful inquiries, so
    // each of these statuses and EIO either passes or is retried within the count.
    Script({Host(0x0A), Host(0x10), Host(0x0B), Errno(EIO), Host(0x11), Host(0x0C), Host(0x0D)});
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(Sent(), 8u);

    // Five repeats in all, whatever their cause.
    Disk().headers.clear();
    Script({Errno(EIO), Host(0x02), Errno(EBUSY), Host(0x0D), Errno(EIO), Errno(EAGAIN)});
    failure = Fail([&] { Inquiry(); });
    // Retries by errno and by host status use the same budget: the sixth send's errno, EAGAIN, is
    // the one reported.
    EXPECT_EQ(failure.text, "Failed to send INQUIRY to scsidev@scsi2:0.1.0: Resource temporarily unavailable");
    EXPECT_EQ(failure.error, EAGAIN);
    EXPECT_EQ(Sent(), 6u);

    // Too much data is never repeated.
    Disk().headers.clear();
    Script({Errno(ENOMEM)});
    failure = Fail([&] { Inquiry(); });
    EXPECT_EQ(failure.error, ENOMEM);
    EXPECT_EQ(failure.text.rfind("The amount of data sent to the SCSI driver exceeded the system imposed limits.", 0), 0u);
    EXPECT_EQ(Sent(), 1u);
}

TEST_F(UXScsiSend, UnitAttentionsAreRepeatedUncountedUpToABound)
{
    // The two unit attentions are repeated without counting; host status 0x02 uses one retry, and
    // the fourth send gets the default good reply.
    Script({CheckCondition(0x06, 0x29, 0x00), CheckCondition(0x06, 0x28, 0x00), Host(0x02)});
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(Sent(), 4u);

    // Not when the caller says no, nor for writes.
    Script({CheckCondition(0x06, 0x29, 0x00)});
    EXPECT_EQ(Fail([&] { Inquiry(nullptr, 0, false); }).text,
              "INQUIRY SCSI command to scsidev@scsi2:0.1.0 failed: Reset occurred (0x06, 0x29, 0x00)");
    Disk().headers.clear();
    Script({CheckCondition(0x06, 0x29, 0x00)});
    unsigned char block[512] = {};
    unsigned char sense[32];
    // A write is not repeated on a unit attention even when asked to be; with a sense buffer the
    // CHECK CONDITION comes back as status 2.
    EXPECT_EQ(UXScsi::send(m_target, kWrite6, 6, block, 512, true, true, sense, sizeof(sense), 0), 2);
    EXPECT_EQ(Sent(), 1u);

    // A device that never stops reporting them fails after 100 repeats.
    Disk().headers.clear();
    Disk().replies.assign(200, CheckCondition(0x06, 0x29, 0x00));
    EXPECT_EQ(Fail([&] { Inquiry(); }).key, 6);
    // One send plus 100 repeats, after which the sense key 6 is thrown.
    EXPECT_EQ(Sent(), 101u);
}

TEST_F(UXScsiSend, AClosedTargetIsSentToThroughAPrivateCopy)
{
    m_target.close();
    UXScsiTarget closed("scsidev@scsi2:0.1.0");
    EXPECT_EQ(UXScsi::send(closed, kInquiry, 6, m_data, 36, false, true, nullptr, 0, 0), 0);
    // One open came from SetUp and one from the private copy. The copy is closed again, the
    // caller's target stays closed with no path, and no busy lock is left behind.
    EXPECT_EQ(Disk().opens, 2);
    EXPECT_FALSE(closed.isOpen());
    EXPECT_EQ(closed.getPthruPath(), "");
    EXPECT_EQ(m_fake.openCount(), 0u);
    EXPECT_TRUE(Locks().empty());

    // Also when the command fails.
    Script({Status(0x18)});
    EXPECT_EQ(Fail([&] { UXScsi::send(closed, kInquiry, 6, m_data, 36, false, true, nullptr, 0, 0); }).status, 0x18);
    EXPECT_EQ(m_fake.openCount(), 0u);
    EXPECT_TRUE(Locks().empty());

    // A device held by another opener of this process is busy at once.
    UXScsi::open(m_target, 0);
    // Opens so far: SetUp, the copy that succeeded, the copy whose command failed, and this
    // reopen.
    EXPECT_EQ(Disk().opens, 4);
    // The private copy finds the device held by m_target and throws KwScsiBusy; the lock entry
    // stays with its holder.
    EXPECT_THROW(UXScsi::send(closed, kInquiry, 6, m_data, 36, false, true, nullptr, 0, 0), KwScsiBusy);
    EXPECT_EQ(Locks().count(kName), 1u);
}

TEST_F(UXScsiSend, QueuedCommandsOnAnOpenTarget)
{
    unsigned char block[512] = {};
    unsigned char sense[32];
    UXScsiTarget closed("/dev/sg1");
    // The queued interface needs an opened target and refuses a closed one before sending
    // anything.
    EXPECT_EQ(Fail([&] { UXScsi::write(closed, kWrite6, 6, block, 512, true, false, sense, 32, 0); }).text,
              "Target device is currently not open");
    EXPECT_EQ(Fail([&] { UXScsi::read(closed, kWrite6, 6, block, 512, false, sense, 32, 0); }).text,
              "Target device is currently not open");

    // A full driver queue is waited out without counting; WRITE is never otherwise repeated.
    Script({Errno(EDOM), Errno(EDOM), Errno(EDOM)});
    EXPECT_EQ(UXScsi::write(m_target, kWrite6, 6, block, 512, true, false, sense, 32, 0), 0);
    // Three EDOM replies are waited out without using retries, and the fourth send succeeds.
    EXPECT_EQ(Sent(), 4u);
    EXPECT_EQ(Disk().headers[3].dxfer_direction, SG_DXFER_TO_DEV);
    // The caller's sense buffer and its length go into the request header directly.
    EXPECT_EQ(Disk().headers[3].sbp, sense);
    EXPECT_EQ(Disk().headers[3].mx_sb_len, 32);

    // ... but not forever: after 100 it counts like any other errno.
    Disk().headers.clear();
    Disk().replies.assign(200, Errno(EDOM));
    Failure failure = Fail([&] { UXScsi::write(m_target, kWrite6, 6, block, 512, true, false, sense, 32, 0); });
    EXPECT_EQ(failure.text, "Failed to send WRITE to scsidev@scsi2:0.1.0: Numerical argument out of domain");
    EXPECT_EQ(failure.error, EDOM);
    // After 100 uncounted EDOM replies the next one counts like any errno; WRITE gets no retries,
    // so the 101st send fails.
    EXPECT_EQ(Sent(), 101u);

    Disk().headers.clear();
    Script({Errno(ENOMEM)});
    EXPECT_EQ(Fail([&] { UXScsi::write(m_target, kWrite6, 6, block, 512, true, false, sense, 32, 0); }).error, ENOMEM);

    // The completion hands back status and sense; CHECK CONDITION is returned, not thrown.
    Disk().headers.clear();
    Script({CheckCondition(0x03, 0x11, 0x00)});
    // The completion returns CHECK CONDITION as status 2 with the sense bytes in the caller's
    // buffer.
    EXPECT_EQ(UXScsi::read(m_target, kWrite6, 6, block, 512, false, sense, 32, 0), 2);
    EXPECT_EQ(sense[12], 0x11);
    EXPECT_EQ(Disk().headers[0].dxfer_direction, 0);
    Script({CheckCondition(0x01, 0x00, 0x00)});
    EXPECT_EQ(UXScsi::read(m_target, kWrite6, 6, block, 512, false, sense, 32, 0), 0);
    Script({Status(0x18)});
    EXPECT_EQ(Fail([&] { UXScsi::read(m_target, kWrite6, 6, block, 512, false, sense, 32, 0); }).status, 0x18);
    // read honours the unit attention flag: the attention is repeated and the scripted good reply
    // ends it.
    Script({CheckCondition(0x06, 0x29, 0x00), Status(0)});
    EXPECT_EQ(UXScsi::read(m_target, kInquiry, 6, m_data, 36, true, sense, 32, 0), 0);
    // Six EIO replies use up the one send and five retries, as with send.
    Script({Errno(EIO), Errno(EIO), Errno(EIO), Errno(EIO), Errno(EIO), Errno(EIO)});
    EXPECT_EQ(Fail([&] { UXScsi::read(m_target, kInquiry, 6, m_data, 36, true, sense, 32, 0); }).text,
              "Failed to send INQUIRY to scsidev@scsi2:0.1.0: Input/output error");
    // Without a sense buffer a CHECK CONDITION cannot be read.
    Script({CheckCondition(0x03, 0x11, 0x00)});
    EXPECT_EQ(Fail([&] { UXScsi::read(m_target, kInquiry, 6, m_data, 36, true, nullptr, 0, 0); }).text,
              "Unknown error while sending INQUIRY SCSI command to scsidev@scsi2:0.1.0");
}

}  // namespace ux_scsi_send_test
