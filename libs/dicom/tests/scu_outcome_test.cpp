/*
 * Checks how a store attempt's result maps to a ForwardOutcome, what each ScuError reports as its
 * message, and which C-STORE status codes count as warnings. Each table is walked case by case,
 * with the expected text printed when a classification differs.
 */
#include "vevuvud/dicom/scu.h"

#include <gtest/gtest.h>

using namespace vevuvud::dicom;

// Only ScuError::unconfirmed yields SentUnconfirmed; a success carrying warning status 0xB000
// still classifies as Forwarded, and every other error kind shown here is Failed.
TEST(ForwardOutcome, OnlyAnUnconfirmedSendIsKeptFromRetryingAndWarningsCountAsStored)
{
    struct Case {
        std::expected<StoreConfirmation, ScuError> result;
        ForwardOutcome outcome;
        std::string_view text;
    };
    // The status rows pin the message format: 0xc001 is printed upper case as 0xC001, and an empty
    // status text drops the dash and its comment.
    Case const cases[] = {
        { StoreConfirmation{}, ForwardOutcome::Forwarded, "" },
        { StoreConfirmation{ 0xB000, "coerced" }, ForwardOutcome::Forwarded, "" },
        { std::unexpected(ScuError::unconfirmed("failed to receive C-STORE-RSP: read timed out")), ForwardOutcome::SentUnconfirmed,
            "C-STORE dataset sent but response not confirmed: failed to receive C-STORE-RSP: read timed out" },
        { std::unexpected(ScuError::connect("pacs", 104, "Connection refused")), ForwardOutcome::Failed,
            "failed to connect to pacs:104: Connection refused" },
        { std::unexpected(ScuError::association("failed to send command: reset")), ForwardOutcome::Failed,
            "association negotiation failed: failed to send command: reset" },
        { std::unexpected(ScuError::transfer_syntax_refused("1.2.840.10008.1.2.4.50")), ForwardOutcome::Failed,
            "destination refused the object's native transfer syntax 1.2.840.10008.1.2.4.50 (verbatim proxy does not transcode)" },
        { std::unexpected(ScuError::store_status(0xA700, "Out of resources")), ForwardOutcome::Failed,
            "C-STORE failed with status 0xA700 \u2014 Out of resources" },
        { std::unexpected(ScuError::store_status(0xc001, "")), ForwardOutcome::Failed, "C-STORE failed with status 0xC001" },
        { std::unexpected(ScuError::read_file("/s/1.dcm", "gone")), ForwardOutcome::Failed, "failed to read/parse DICOM file /s/1.dcm: gone" },
        { std::unexpected(ScuError::io("disk")), ForwardOutcome::Failed, "IO error: disk" },
        { std::unexpected(ScuError::join("task panicked: x")), ForwardOutcome::Failed, "task join error: task panicked: x" },
        { std::unexpected(ScuError::protocol("no presentation context for C-ECHO")), ForwardOutcome::Failed,
            "protocol error: no presentation context for C-ECHO" },
    };
    for (auto const& c : cases) {
        // For successful results the streamed text is empty, since there is no error message to
        // show.
        EXPECT_EQ(classify(c.result), c.outcome) << c.text;
        // Only error results carry a message, so success rows skip the text check.
        if (!c.result) {
            EXPECT_EQ(c.result.error().message(), c.text);
        }
    }
}

TEST(ForwardOutcome, WarningStatusesAreTheStoredOnes)
{
    struct Case {
        std::uint16_t status;
        bool warning;
    };
    // 0x0001 and the 0xB000 to 0xBFFF range are warnings; success 0x0000 and the failure codes
    // 0xA700, 0xA900 and 0xC000 are not, nor are 0x0110 and 0x0122.
    constexpr Case cases[] = {
        { 0x0000, false }, { 0x0001, true }, { 0xB000, true }, { 0xB006, true }, { 0xB007, true }, { 0xBFFF, true },
        { 0xA700, false }, { 0xA900, false }, { 0xC000, false }, { 0x0110, false }, { 0x0122, false },
    };
    // Streaming std::hex shows a failing status as, for example, b006 rather than 45062.
    for (auto const& c : cases)
        EXPECT_EQ(is_warning_status(c.status), c.warning) << std::hex << c.status;
}
