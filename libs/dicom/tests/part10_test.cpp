#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vevuvud/dicom/dicom_init.h"
#include "vevuvud/dicom/staged_file.h"

namespace vevuvud::dicom {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The service's start-up settings, which these tests depend on: UIDs are read verbatim (the UID
// padding cases fail without that), and probing a non-DICOM file stays quiet.
class DicomToolkitSettings : public ::testing::Environment {
public:
    void SetUp() override { initialize_dicom(); }
};

[[maybe_unused]] ::testing::Environment* const g_toolkit_settings =
    ::testing::AddGlobalTestEnvironment(new DicomToolkitSettings);

constexpr std::string_view CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2";
constexpr std::string_view INSTANCE = "1.2.826.0.1.3680043.2.1143.42";
constexpr std::string_view IMPLICIT_LE = "1.2.840.10008.1.2";
constexpr std::string_view EXPLICIT_LE = "1.2.840.10008.1.2.1";
constexpr std::string_view EXPLICIT_BE = "1.2.840.10008.1.2.2";
constexpr std::string_view HTJ2K = "1.2.840.10008.1.2.4.201";

enum class Encoding { ImplicitLittle, ExplicitLittle, ExplicitBig };

// Encodes data set elements by hand, so the bytes on disk are known independently of the toolkit.
class DatasetBuilder {
public:
    explicit DatasetBuilder(Encoding encoding)
        : m_encoding(encoding)
    {
    }

    DatasetBuilder& add(std::uint16_t group, std::uint16_t element, std::string_view vr, std::string_view value)
    {
        std::string padded(value);
        if (padded.size() % 2 != 0)
            padded.push_back(vr == "UI" ? '\0' : ' ');
        put_header(group, element, vr, static_cast<std::uint32_t>(padded.size()));
        m_bytes.insert(m_bytes.end(), padded.begin(), padded.end());
        return *this;
    }

    // An OB value of `size` bytes with a recognisable pattern.
    DatasetBuilder& add_ob(std::uint16_t group, std::uint16_t element, std::size_t size)
    {
        put_header(group, element, "OB", static_cast<std::uint32_t>(size));
        std::size_t const start = m_bytes.size();
        m_bytes.resize(start + size);
        for (std::size_t i = 0; i < size; ++i)
            m_bytes[start + i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 13));
        return *this;
    }

    Bytes bytes() const { return m_bytes; }

private:
    void put16(std::uint16_t v)
    {
        if (m_encoding == Encoding::ExplicitBig) {
            m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            m_bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        } else {
            m_bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }

    void put32(std::uint32_t v)
    {
        if (m_encoding == Encoding::ExplicitBig) {
            put16(static_cast<std::uint16_t>(v >> 16));
            put16(static_cast<std::uint16_t>(v & 0xFFFF));
        } else {
            put16(static_cast<std::uint16_t>(v & 0xFFFF));
            put16(static_cast<std::uint16_t>(v >> 16));
        }
    }

    void put_header(std::uint16_t group, std::uint16_t element, std::string_view vr, std::uint32_t length)
    {
        put16(group);
        put16(element);
        if (m_encoding == Encoding::ImplicitLittle) {
            put32(length);
            return;
        }
        m_bytes.insert(m_bytes.end(), vr.begin(), vr.end());
        if (vr == "OB" || vr == "OW" || vr == "UN" || vr == "UT" || vr == "SQ") {
            put16(0);
            put32(length);
        } else {
            put16(static_cast<std::uint16_t>(length));
        }
    }

    Encoding m_encoding;
    Bytes m_bytes;
};

Bytes small_dataset(Encoding encoding, std::string_view sop_class, std::string_view instance)
{
    return DatasetBuilder(encoding)
        .add(0x0008, 0x0016, "UI", sop_class)
        .add(0x0008, 0x0018, "UI", instance)
        .add(0x0010, 0x0010, "PN", "Doe^Jane")
        .add(0x0010, 0x0020, "LO", "PID-7")
        .add(0x0020, 0x0013, "IS", "3")
        .bytes();
}

Bytes header(std::string_view sop_class, std::string_view instance, std::string_view transfer_syntax)
{
    auto built = build_part10_header(std::string(sop_class), std::string(instance), std::string(transfer_syntax));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : Bytes{};
}

Bytes concat(Bytes first, Bytes const& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::uint32_t u32_at(Bytes const& bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

// Offset of the first occurrence of `text` in `bytes`; fails the test if there is none.
std::size_t offset_of(Bytes const& bytes, std::string_view text)
{
    auto const it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(it, bytes.end()) << text;
    return static_cast<std::size_t>(it - bytes.begin());
}

class Part10Test : public ::testing::Test {
protected:
    Part10Test()
    {
        static std::atomic<unsigned> counter{ 0 };
        m_dir = std::filesystem::temp_directory_path()
            / ("vevuvud_part10_" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(m_dir);
    }

    ~Part10Test() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::filesystem::path write(std::string const& name, Bytes const& bytes) const
    {
        auto const path = m_dir / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << path;
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(Part10Test, HeaderIsPreambleMagicAndMetaGroupWithItsLength)
{
    Bytes const bytes = header(CT_IMAGE, INSTANCE, HTJ2K);
    ASSERT_GT(bytes.size(), 144u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 128, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");
    // (0002,0000) UL, length 4, counting every meta byte after itself.
    Bytes const group_length_head = { 0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00 };
    EXPECT_EQ(Bytes(bytes.begin() + 132, bytes.begin() + 140), group_length_head);
    EXPECT_EQ(u32_at(bytes, 140), bytes.size() - 144);
    // The toolkit has no enum value for this syntax; its UID must still be written as given.
    auto const ts = static_cast<std::ptrdiff_t>(offset_of(bytes, HTJ2K));
    EXPECT_EQ(Bytes(bytes.begin() + ts - 8, bytes.begin() + ts - 2), (Bytes{ 0x02, 0x00, 0x10, 0x00, 'U', 'I' }));
    offset_of(bytes, "OFFIS_DCMTK_");
}

TEST_F(Part10Test, DatasetAndUidsRoundTripForEveryKindOfTransferSyntax)
{
    struct Case {
        std::string_view transfer_syntax;
        Encoding encoding;
    };
    // A syntax the toolkit does not know is read by it as explicit little endian.
    Case const cases[] = {
        { IMPLICIT_LE, Encoding::ImplicitLittle },
        { EXPLICIT_LE, Encoding::ExplicitLittle },
        { EXPLICIT_BE, Encoding::ExplicitBig },
        { HTJ2K, Encoding::ExplicitLittle },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.transfer_syntax);
        Bytes const dataset = small_dataset(c.encoding, CT_IMAGE, INSTANCE);
        auto const path = write("in.dcm", concat(header(CT_IMAGE, INSTANCE, c.transfer_syntax), dataset));

        auto staged = read_staged_file(path);
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->sop_class_uid, CT_IMAGE);
        EXPECT_EQ(staged->sop_instance_uid, INSTANCE);
        EXPECT_EQ(staged->transfer_syntax_uid, c.transfer_syntax);
        EXPECT_EQ(staged->dataset, dataset);
    }
}

TEST_F(Part10Test, OnlyTrailingNulAndSpaceAreTrimmedFromUids)
{
    struct Case {
        std::string_view written;
        std::string_view read;
    };
    Case const cases[] = {
        { "1.2.3", "1.2.3" }, // odd: written with a NUL pad
        { "1.2.34 ", "1.2.34" }, // odd: space, then the NUL pad
        { "1.2.3 ", "1.2.3" },
        { " 1.2.3", " 1.2.3" },
        { "1.2 3", "1.2 3" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        Bytes const bytes = header(c.written, c.written, c.written);
        std::size_t const at = offset_of(bytes, c.written);
        ASSERT_LT(at + c.written.size(), bytes.size());
        if (c.written.size() % 2 != 0) {
            EXPECT_EQ(bytes[at + c.written.size()], 0x00) << "UI values are padded with NUL";
        }

        Bytes const dataset = small_dataset(Encoding::ExplicitLittle, CT_IMAGE, INSTANCE);
        auto staged = read_staged_file(write("uids.dcm", concat(bytes, dataset)));
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->sop_class_uid, c.read);
        EXPECT_EQ(staged->sop_instance_uid, c.read);
        EXPECT_EQ(staged->transfer_syntax_uid, c.read);
        EXPECT_EQ(staged->dataset, dataset);
    }
}

// What a failing read must report: one of our reasons, or (when nullopt) whatever the toolkit said
// when it refused the file. The toolkit's texts are not pinned, only that they are there.
void expect_read_file_error(std::filesystem::path const& path, std::expected<StagedFile, ScuError> const& staged,
    std::optional<std::string_view> reason)
{
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), ScuErrorKind::ReadFile);
    std::string const prefix = "failed to read/parse DICOM file " + path.string() + ": ";
    if (reason) {
        EXPECT_EQ(staged.error().message(), prefix + std::string(*reason));
    } else {
        EXPECT_TRUE(staged.error().message().starts_with(prefix)) << staged.error().message();
        EXPECT_GT(staged.error().message().size(), prefix.size()) << staged.error().message();
        EXPECT_EQ(staged.error().message().find("File Meta"), std::string::npos) << staged.error().message();
    }
}

constexpr std::string_view MISSING_UIDS = "File Meta missing SOP Class/Instance/TransferSyntax";

TEST_F(Part10Test, UidOfOnlyPaddingCountsAsMissing)
{
    Bytes const dataset = small_dataset(Encoding::ExplicitLittle, CT_IMAGE, INSTANCE);
    // Overwrites the placeholder transfer syntax "TSTS" with bytes of the same length, which the
    // toolkit's string API cannot put there.
    auto with_ts_bytes = [&](std::string_view bytes) {
        Bytes file = header(CT_IMAGE, INSTANCE, "TSTS");
        std::size_t const at = offset_of(file, "TSTS");
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return concat(file, dataset);
    };
    struct Case {
        char const* name;
        Bytes bytes;
        std::optional<std::string_view> reason;
    };
    Case const cases[] = {
        { "transfer syntax of spaces", concat(header(CT_IMAGE, INSTANCE, "    "), dataset), MISSING_UIDS },
        { "transfer syntax of a space and NULs", with_ts_bytes(std::string_view(" \0\0\0", 4)), MISSING_UIDS },
        { "empty transfer syntax", concat(header(CT_IMAGE, INSTANCE, ""), dataset), MISSING_UIDS },
        { "SOP class of spaces", concat(header("  ", INSTANCE, EXPLICIT_LE), dataset), MISSING_UIDS },
        { "SOP instance of a space and its NUL pad", concat(header(CT_IMAGE, " ", EXPLICIT_LE), dataset),
            MISSING_UIDS },
        // A value starting with NUL reads as some other syntax inside the toolkit (it parsed this
        // data set as big endian implicit VR) and the parse fails before the UIDs are looked at.
        { "transfer syntax starting with NUL", with_ts_bytes(std::string_view("\0 \0\0", 4)), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = write("padding.dcm", c.bytes);
        expect_read_file_error(path, read_staged_file(path), c.reason);
    }
}

TEST_F(Part10Test, RawLayoutIsCheckedAfterTheToolkitAcceptsTheFile)
{
    Bytes const head = header(CT_IMAGE, INSTANCE, EXPLICIT_LE);
    Bytes const dataset = small_dataset(Encoding::ExplicitLittle, CT_IMAGE, INSTANCE);
    auto const meta_length = static_cast<std::uint32_t>(head.size() - 144);
    auto const data_length = static_cast<std::uint32_t>(dataset.size());

    auto with_group_length = [&](std::uint32_t length) {
        Bytes bytes = concat(head, dataset);
        set_u32(bytes, 140, length);
        return bytes;
    };
    // Without its (0002,0000) element the meta group starts at (0002,0001); the toolkit accepts it.
    Bytes without_group_length(head.begin(), head.begin() + 132);
    without_group_length.insert(without_group_length.end(), head.begin() + 144, head.end());

    struct Case {
        char const* name;
        Bytes bytes;
        std::optional<std::string_view> reason; // none: read with an empty data set
    };
    Case const cases[] = {
        { "meta group without group length", concat(without_group_length, dataset),
            "File Meta does not start at (0002,0000)" },
        // The toolkit files the data set's elements under the meta group and accepts the file.
        { "group length reaching exactly EOF", with_group_length(meta_length + data_length), std::nullopt },
        { "meta group alone", head, std::nullopt },
        { "group length one byte past EOF", with_group_length(meta_length + data_length + 1),
            "File Meta group length exceeds file size" },
        // 144 + 0xFFFFFF70 is 0 in 32 bits, which would hand out the whole file as the data set.
        { "group length that wraps in 32 bits", with_group_length(0xFFFF'FF70u),
            "File Meta group length exceeds file size" },
        // The toolkit takes 0xFFFFFFFF as an unknown length, ends the meta group at once and files
        // the meta elements in the data set, so the UIDs are missing before the length is checked.
        { "group length 0xFFFFFFFF", with_group_length(0xFFFF'FFFFu), MISSING_UIDS },
        // The toolkit reads a bare data set (no preamble, no meta group) without complaint.
        { "bare data set", small_dataset(Encoding::ImplicitLittle, CT_IMAGE, INSTANCE), MISSING_UIDS },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = write("raw.dcm", c.bytes);
        auto staged = read_staged_file(path);
        if (c.reason) {
            expect_read_file_error(path, staged, c.reason);
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->sop_class_uid, CT_IMAGE);
        EXPECT_EQ(staged->transfer_syntax_uid, EXPLICIT_LE);
        EXPECT_TRUE(staged->dataset.empty());
    }
}

TEST_F(Part10Test, FilesTheToolkitRejectsFailWithItsReason)
{
    Bytes const file =
        concat(header(CT_IMAGE, INSTANCE, EXPLICIT_LE), small_dataset(Encoding::ExplicitLittle, CT_IMAGE, INSTANCE));
    std::string_view const text = "This is a plain text file, not a DICOM object at all.\n";
    struct Case {
        char const* name;
        Bytes bytes;
    };
    Case const cases[] = {
        { "empty file", {} },
        { "plain text", Bytes(text.begin(), text.end()) },
        // Without the preamble the toolkit parses "DICM" and the meta group as data set elements
        // and runs off the end, so this never reaches the raw DICM check.
        { "DICM at offset 0, no preamble", Bytes(file.begin() + 128, file.end()) },
        { "truncated inside an element", Bytes(file.begin(), file.end() - 3) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = write("bad.dcm", c.bytes);
        expect_read_file_error(path, read_staged_file(path), std::nullopt);
    }

    // A missing file is reported by the toolkit too, as a read failure rather than an I/O error.
    auto const missing = m_dir / "no-such-file.dcm";
    expect_read_file_error(missing, read_staged_file(missing), std::nullopt);
}

TEST_F(Part10Test, LargeValueIsReadBackWhole)
{
    constexpr std::size_t VALUE_SIZE = 50 * 1024 * 1024;
    Bytes const dataset = DatasetBuilder(Encoding::ExplicitLittle)
                              .add(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.104.1")
                              .add(0x0008, 0x0018, "UI", INSTANCE)
                              .add(0x0042, 0x0010, "ST", "report")
                              .add_ob(0x0042, 0x0011, VALUE_SIZE)
                              .bytes();
    auto const path =
        write("large.dcm", concat(header("1.2.840.10008.5.1.4.1.1.104.1", INSTANCE, EXPLICIT_LE), dataset));

    auto staged = read_staged_file(path);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(staged->dataset.size(), dataset.size());
    EXPECT_TRUE(staged->dataset == dataset);
}

} // namespace
} // namespace vevuvud::dicom
