/*
 * Drives IncomingStore through its append and complete steps against a fake response port and a
 * hand-off channel, then checks the staged file in a per-test directory, the C-STORE response
 * bytes the port captured and the object received from the channel. Each test builds a small
 * parseable data set with dataset_of, feeds it in fragments and reads results back through
 * read_staged_file, find_us and find_ui. The fixture's sender must still be present when store()
 * runs, because take_handoff drops it.
 */
#include "c_store.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "vevuvud/dicom/command_set.h"
#include "vevuvud/dicom/dicom_init.h"
#include "vevuvud/dicom/staged_file.h"

namespace fs = std::filesystem;
using namespace vevuvud::dicom;

namespace {

constexpr char const* EXPLICIT_LE = "1.2.840.10008.1.2.1";
constexpr char const* CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2";

// Stands in for the association: answers transfer-syntax lookups from a fixed map and records
// every command sent, or fails each send when fail_sends is set.
class FakePort final : public ResponsePort {
public:
    // Context 3 carries EXPLICIT_LE, the context store() uses by default; any id missing from this
    // map, such as 77, yields no transfer syntax.
    std::map<std::uint8_t, std::string> contexts{ { 1, "1.2.840.10008.1.2" }, { 3, EXPLICIT_LE } };
    struct Sent {
        std::uint8_t context_id;
        std::vector<std::uint8_t> command;
    };
    std::vector<Sent> sent;
    bool fail_sends = false;

    std::optional<std::string> transfer_syntax(std::uint8_t context_id) const override
    {
        auto it = contexts.find(context_id);
        return it == contexts.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<void, std::string> send_command(std::uint8_t context_id, std::span<std::uint8_t const> command) override
    {
        if (fail_sends)
            return std::unexpected(std::string("connection reset"));
        // The command is copied because the span points into the caller's buffer.
        sent.push_back({ context_id, { command.begin(), command.end() } });
        return {};
    }
};

// Little-endian: the low byte goes first, so 0x0060 is written as 60 00.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put_u16(out, static_cast<std::uint16_t>(v));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// A well-formed data set the toolkit can parse: (0008,0060) Modality "OT" and pixel data of
// about `size` bytes, in Explicit VR Little Endian, or implicit when asked.
std::vector<std::uint8_t> dataset_of(std::size_t size, std::uint8_t seed, bool explicit_vr = true)
{
    std::vector<std::uint8_t> out;
    put_u16(out, 0x0008);
    put_u16(out, 0x0060);
    if (explicit_vr) {
        out.insert(out.end(), { 'C', 'S' });
        put_u16(out, 2);
    } else {
        // Implicit VR has no VR code, so the length takes four bytes instead of two.
        put_u32(out, 2);
    }
    out.insert(out.end(), { 'O', 'T' });
    std::uint32_t const length = static_cast<std::uint32_t>(size + (size % 2));
    put_u16(out, 0x7FE0);
    put_u16(out, 0x0010);
    if (explicit_vr) {
        out.insert(out.end(), { 'O', 'B', 0, 0 });
    }
    put_u32(out, length);
    // The seed and the step of 7 make data sets with different seeds differ byte for byte.
    for (std::uint32_t i = 0; i < length; ++i)
        out.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return out;
}

class CStoreTest : public ::testing::Test {
protected:
    CStoreTest()
    {
        initialize_dicom();
        // The pid separates concurrent test processes and the counter separates fixtures within
        // one process; any directory left over under the same name is cleared first.
        dir = fs::temp_directory_path() / ("vevuvud-cstore-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir / "staging");
        // Capacity 4 holds every hand-off a single test makes, so complete() never has to wait for
        // a reader.
        auto channel = vevuvud::core::make_channel<ReceivedObject>(4);
        tx.emplace(std::move(channel.first));
        rx.emplace(std::move(channel.second));
    }
    ~CStoreTest() override { fs::remove_all(dir); }

    // Sends the data set in fragments of `fragment` bytes on context_id, then completes.
    std::expected<void, ScpError> store(CStoreRequest request, std::vector<std::uint8_t> const& dataset,
        std::uint8_t context_id = 3, std::size_t fragment = 1000)
    {
        IncomingStore incoming(std::move(request), dir / "staging");
        // With the default fragment of 1000, a 70022-byte data set takes 71 appends, the last of
        // them 22 bytes.
        for (std::size_t at = 0; at < dataset.size(); at += fragment) {
            auto piece = std::span(dataset).subspan(at, std::min(fragment, dataset.size() - at));
            incoming.append(port, context_id, piece);
        }
        return incoming.complete(port, context_id, "MODALITY", "DICOM_ROUTER", *tx);
    }

    std::vector<fs::path> staged() const
    {
        // Sorted file names give the comparisons a fixed order whatever order the directory lists
        // them in.
        std::vector<fs::path> names;
        for (auto const& entry : fs::directory_iterator(dir / "staging"))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<ReceivedObject> take_handoff()
    {
        // Because the sender is dropped here, a later store() in the same test would have no
        // sender to hand off to.
        tx.reset(); // lets recv() end instead of waiting when nothing was handed off
        return rx->recv();
    }

    fs::path dir;
    FakePort port;
    std::optional<HandoffSender> tx;
    std::optional<HandoffReceiver> rx;
    static inline int counter = 0;
};

} // namespace

TEST_F(CStoreTest, StoredObjectIsStagedAnsweredOnItsContextAndHandedOff)
{
    auto dataset = dataset_of(70000, 1);
    ASSERT_TRUE(store({ 7, CT_IMAGE, "1.2.3.4" }, dataset).has_value());

    EXPECT_EQ(staged(), std::vector<fs::path>{ "1.2.3.4.dcm" }) << "temporary files must not remain";
    auto file = read_staged_file(dir / "staging" / "1.2.3.4.dcm");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->sop_class_uid, CT_IMAGE);
    EXPECT_EQ(file->sop_instance_uid, "1.2.3.4");
    EXPECT_EQ(file->transfer_syntax_uid, EXPLICIT_LE);
    EXPECT_EQ(file->dataset, dataset);

    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].context_id, 3);
    auto const& rsp = port.sent[0].command;
    EXPECT_EQ(find_ui(rsp, tag::AffectedSopClassUid), CT_IMAGE);
    EXPECT_EQ(find_us(rsp, tag::CommandField), 0x8001);
    EXPECT_EQ(find_us(rsp, tag::MessageIdBeingRespondedTo), 7);
    EXPECT_EQ(find_us(rsp, tag::CommandDataSetType), 0x0101);
    EXPECT_EQ(find_us(rsp, tag::Status), 0x0000);
    EXPECT_EQ(find_ui(rsp, tag::AffectedSopInstanceUid), "1.2.3.4");
    // The response's elements are in ascending order: 0002, 0100, 0120, 0800, 0900, 1000.
    std::vector<std::uint16_t> order;
    // Each command element is an 8-byte header (group, element, 32-bit length, little-endian)
    // followed by its value; the walk records the element number from bytes 2 and 3 and steps over
    // 8 plus the declared length.
    for (std::size_t at = 0; at + 8 <= rsp.size();) {
        order.push_back(static_cast<std::uint16_t>(rsp[at + 2] | (rsp[at + 3] << 8)));
        at += 8 + (rsp[at + 4] | (rsp[at + 5] << 8) | (rsp[at + 6] << 16) | (std::size_t(rsp[at + 7]) << 24));
    }
    // 0x0000 leads the list because the writer puts the group length element first.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{ 0x0000, 0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000 }));

    auto object = take_handoff();
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->staging_path, dir / "staging" / "1.2.3.4.dcm");
    EXPECT_EQ(object->calling_ae, "MODALITY");
    EXPECT_EQ(object->called_ae, "DICOM_ROUTER");
    EXPECT_EQ(object->sop_instance_uid, "1.2.3.4");
    EXPECT_EQ(object->sop_class_uid, CT_IMAGE);
}

TEST_F(CStoreTest, SameInstanceAgainIsAnsweredSuccessButNeitherWrittenNorHandedOff)
{
    ASSERT_TRUE(store({ 1, CT_IMAGE, "1.2.3.4" }, dataset_of(3000, 1)).has_value());
    auto first = read_staged_file(dir / "staging" / "1.2.3.4.dcm");
    // A second store with the same UID and a different data set must keep the first file's bytes.
    ASSERT_TRUE(store({ 2, CT_IMAGE, "1.2.3.4" }, dataset_of(5000, 9)).has_value());

    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(find_us(port.sent[1].command, tag::Status), 0x0000);
    EXPECT_EQ(read_staged_file(dir / "staging" / "1.2.3.4.dcm")->dataset, first->dataset);
    EXPECT_EQ(staged().size(), 1u);
    ASSERT_TRUE(take_handoff().has_value());
    // Dropping the sender in take_handoff lets this recv() end, so an empty result shows that only
    // one object went through the channel.
    EXPECT_FALSE(rx->recv().has_value()) << "the duplicate was handed off";
}

TEST_F(CStoreTest, FileNamesComeFromTheUidOrFromTheContent)
{
    // No instance UID: named by the FNV-1a of the first 1024 bytes; equal heads collide on purpose.
    auto a = dataset_of(2000, 5);
    auto b = a;
    b[1500] ^= 0xFF; // differs only after the first 1024 bytes
    // With the first 1024 bytes the same, both stores get one name; the second lands on the first
    // file, just as a repeated UID does.
    ASSERT_TRUE(store({ 1, CT_IMAGE, std::nullopt }, a).has_value());
    ASSERT_TRUE(store({ 2, CT_IMAGE, std::nullopt }, b).has_value());
    std::string const expected = fallback_name_base(std::span(a).first(1024));
    EXPECT_TRUE(std::regex_match(expected, std::regex("unknown_[0-9a-f]{16}"))) << expected;
    EXPECT_EQ(staged(), std::vector<fs::path>{ expected + ".dcm" });
    EXPECT_EQ(find_ui(port.sent[0].command, tag::AffectedSopInstanceUid), expected);
    EXPECT_EQ(read_staged_file(dir / "staging" / (expected + ".dcm"))->sop_instance_uid, expected);

    // Odd characters leave the file name only.
    ASSERT_TRUE(store({ 3, CT_IMAGE, "1.2 3A" }, dataset_of(100, 2)).has_value());
    // The space and the letter are dropped from the file name only; the response and the stored
    // file keep the UID as sent.
    EXPECT_TRUE(fs::exists(dir / "staging" / "1.23.dcm"));
    EXPECT_EQ(find_ui(port.sent[2].command, tag::AffectedSopInstanceUid), "1.2 3A");
    EXPECT_EQ(read_staged_file(dir / "staging" / "1.23.dcm")->sop_instance_uid, "1.2 3A");

    // The published FNV-1a values.
    EXPECT_EQ(fallback_name_base({}), "unknown_cbf29ce484222325");
    std::uint8_t const letter_a[] = { 'a' };
    EXPECT_EQ(fallback_name_base(letter_a), "unknown_af63dc4c8601ec8c");
}

TEST_F(CStoreTest, MissingClassAndUnknownContextFallBackToDefaults)
{
    // The data set is built implicit to match the default transfer syntax used for context 77,
    // which the port does not know; the response still goes back on 77.
    ASSERT_TRUE(store({ 1, std::nullopt, "9.8.7" }, dataset_of(10, 3, false), 77).has_value());
    auto file = read_staged_file(dir / "staging" / "9.8.7.dcm");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->sop_class_uid, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(file->transfer_syntax_uid, "1.2.840.10008.1.2");
    EXPECT_EQ(find_ui(port.sent[0].command, tag::AffectedSopClassUid), "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(port.sent[0].context_id, 77);
}

TEST_F(CStoreTest, UnwritableStagingIsAnsweredOutOfResourcesAndTheAssociationGoesOn)
{
    fs::remove_all(dir / "staging");
    // A regular file in place of the staging directory makes every write into it fail.
    std::ofstream(dir / "staging") << "a file where the directory should be";
    auto result = store({ 4, CT_IMAGE, "1.2.3.5" }, dataset_of(5000, 1));
    EXPECT_TRUE(result.has_value()) << "a failed write must not end the association";
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(find_us(port.sent[0].command, tag::Status), 0xA700);
    EXPECT_FALSE(take_handoff().has_value());
}

TEST_F(CStoreTest, ClosedChannelOrFailedResponseEndTheAssociation)
{
    // With the receiver gone, the channel send in complete() fails after the response has been
    // sent.
    rx.reset();
    auto closed = store({ 1, CT_IMAGE, "1.2.3.6" }, dataset_of(100, 1));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "channel send error");
    EXPECT_EQ(find_us(port.sent.at(0).command, tag::Status), 0x0000) << "the sender is answered before the hand-off";

    // A failed response send is reported with the port's text after the "association error: "
    // prefix.
    port.fail_sends = true;
    auto unsent = store({ 2, CT_IMAGE, "1.2.3.7" }, dataset_of(100, 1));
    ASSERT_FALSE(unsent.has_value());
    EXPECT_EQ(unsent.error().message(), "association error: connection reset");
}

TEST_F(CStoreTest, AbandonedTransferLeavesNothingBehind)
{
    {
        IncomingStore incoming({ 1, CT_IMAGE, "1.2.3.8" }, dir / "staging");
        // 600000 bytes in one append, so part of the data set has been written when the check
        // runs.
        auto data = dataset_of(600000, 1);
        incoming.append(port, 3, data);
        EXPECT_FALSE(staged().empty()) << "the data set should be on its way to disk";
    }
    // Destroying an IncomingStore that was never completed removes what it had written.
    EXPECT_TRUE(staged().empty());
}
