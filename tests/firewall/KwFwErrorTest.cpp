// The firewall client's error value, its log function and its text utilities.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "foundation/FXErrorUtil.h"

namespace kw_fw_error_test {

TEST(KwFwError, Constructors)
{
    // The default value means success (code 0); a value built from text alone has code -1.
    EXPECT_EQ(KwFwError().code, 0);
    EXPECT_EQ(KwFwError("plain").code, -1);
    EXPECT_EQ(KwFwError("plain").text, "plain");
    EXPECT_EQ(KwFwError(EPIPE, "pipe").code, EPIPE);

    const struct {
        int number;
        int code;
    } numbers[] = {{40, EAGAIN}, {79, EAGAIN}, {65, ETIMEDOUT}, {11, EAGAIN}, {70, -1}, {92, -1}};
    for (const auto& n : numbers) {
        const KwFwError error("text", static_cast<KWFW_ERRNO>(n.number));
        EXPECT_EQ(error.code, n.code) << n.number;
        EXPECT_EQ(error.text, "text");
    }

    // A successful value gives an empty error whatever the message.
    const KwFwError fromSuccess("ignored", CJyError::Success());
    EXPECT_EQ(fromSuccess.code, 0);
    EXPECT_EQ(fromSuccess.text, "");
    // A failed CJyError keeps its own negative code, and its text is the given prefix, ": ", and
    // the error's AsString.
    const CJyError failure = FXErrorUtil::ErrorErrNo(FXLOC, ECONNREFUSED, "connect failed");
    const KwFwError fromFailure("Connecting", failure);
    EXPECT_EQ(fromFailure.code, failure.GetCode());
    EXPECT_LT(fromFailure.code, 0);
    EXPECT_EQ(fromFailure.text, "Connecting: " + failure.AsString());

    const KwException exception("KwRegKey::open", "no such key", __FILE__, __LINE__, -1);
    // The text is the exception's message alone, without the function name passed in first.
    const KwFwError fromException(exception);
    EXPECT_EQ(fromException.code, -1);
    EXPECT_EQ(fromException.text, "no such key");
}

TEST(KwFwError, SplitByCommasAndLowerCase)
{
    typedef std::vector<std::string> Pieces;
    // A null input gives no pieces, while an empty string gives one empty piece. Empty pieces are
    // kept and blanks are not trimmed.
    EXPECT_EQ(splitByCommas(nullptr), Pieces());
    EXPECT_EQ(splitByCommas(""), Pieces({""}));
    EXPECT_EQ(splitByCommas("a,"), Pieces({"a", ""}));
    EXPECT_EQ(splitByCommas(",a,,b"), Pieces({"", "a", "", "b"}));
    EXPECT_EQ(splitByCommas(" a , b "), Pieces({" a ", " b "}));
    EXPECT_EQ(tolower("MiXed-1.Host"), "mixed-1.host");
}

class KwFwLog : public testing::Test {
protected:
    // The mask is a process-wide global, so each test clears it afterwards and no later test sees
    // debug lines switched on.
    void TearDown() override { kwfw_log_mask = 0; }
    CapturingDebugLog log{10};
};

TEST_F(KwFwLog, ErrorLinesAlwaysDebugLinesOnlyWithTheMask)
{
    kwfw_log_mask = 0;
    // The third argument marks an error line: it is written whatever the mask, at level -1, with
    // "ERROR: " in front. Debug lines (0) appear only while the mask is set.
    kwfw_log_msg(0, 0, 1, "KwFwClient::connect", "%s(): %d", "connect", 5);
    kwfw_log_msg(0, 0, 0, "KwFwClient::connect", "hidden");
    kwfw_log_mask = 0x7fffffff;
    kwfw_log_msg(0, 0, 0, "KwFwClient::connect", "shown %d", 6);
    const std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text, "ERROR: connect(): 5");
    EXPECT_EQ(lines[1].level, 0);
    EXPECT_EQ(lines[1].text, "shown 6");
}

TEST_F(KwFwLog, LinesAreCutAndNeverFormattedTwice)
{
    kwfw_log_mask = 0x7fffffff;
    // Lines are cut at 4096 characters, and the "ERROR: " prefix counts toward that limit, so an
    // error line keeps only 4089 of the x's.
    const std::string longText(5000, 'x');
    kwfw_log_msg(0, 0, 0, "f", "%s", longText.c_str());
    kwfw_log_msg(0, 0, 1, "f", "%s", longText.c_str());
    // The text passed as an argument comes out with its % signs as they are, because it is not
    // formatted a second time.
    kwfw_log_msg(0, 0, 0, "f", "%s", "100% %s %n");
    // A first argument of 1 sends the line to the default log at level 0, whatever the mask; 0
    // goes through the client-log route, which obeys the mask.
    log_debug_msg(1, "%s", "to the default log %d");
    log_debug_msg(0, "%s", longText.c_str());
    const std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, std::string(4096, 'x'));
    EXPECT_EQ(lines[1].text, "ERROR: " + std::string(4096 - 7, 'x'));
    EXPECT_EQ(lines[2].text, "100% %s %n");
    EXPECT_EQ(lines[3].text, "to the default log %d");
    EXPECT_EQ(lines[3].level, 0);
    EXPECT_EQ(lines[4].text, std::string(4096, 'x'));

    // Without the mask the client-log route of log_debug_msg writes nothing, the default one does.
    kwfw_log_mask = 0;
    log_debug_msg(0, "hidden");
    log_debug_msg(1, "shown");
    ASSERT_EQ(log.Lines().size(), 6u);
    EXPECT_EQ(log.Lines().back().text, "shown");
}

}  // namespace kw_fw_error_test
