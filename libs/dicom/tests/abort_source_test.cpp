/*
 * Checks abort_source_text against a table of A-ABORT source and reason pairs, covering each named
 * provider reason, reserved provider reasons and two sources that are not named.
 */
#include "ul_association.h"

#include <gtest/gtest.h>

using vevuvud::dicom::ul::abort_source_text;

TEST(AbortSource, RenderedByName)
{
    struct Case {
        std::uint8_t source, reason;
        std::string_view text;
    };
    // Source 0 ignores its reason, source 2 names reasons 0 to 6 except 3, and sources 1 and 7
    // both read Reserved.
    constexpr Case cases[] = {
        { 0, 0, "ServiceUser" },
        { 0, 5, "ServiceUser" }, // a service user gives no reason
        { 1, 0, "Reserved" },
        { 2, 0, "ServiceProvider(ReasonNotSpecified)" },
        { 2, 1, "ServiceProvider(UnrecognizedPdu)" },
        { 2, 2, "ServiceProvider(UnexpectedPdu)" },
        { 2, 3, "ServiceProvider(Reserved)" },
        { 2, 4, "ServiceProvider(UnrecognizedPduParameter)" },
        { 2, 5, "ServiceProvider(UnexpectedPduParameter)" },
        { 2, 6, "ServiceProvider(InvalidPduParameter)" },
        { 2, 9, "ServiceProvider(Reserved)" },
        { 7, 0, "Reserved" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(abort_source_text({ c.source, c.reason }), c.text) << int(c.source) << "/" << int(c.reason);
}
