#include "vevuvud/dicom/staged_file.h"

#include "dcmtk/config/osconfig.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <ios>
#include <string_view>
#include <system_error>
#include <utility>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcostrmb.h"
#include "dcmtk/dcmdata/dcuid.h"

#include "vevuvud/support/text.h"

namespace vevuvud::dicom {

namespace {

// 128-byte preamble, "DICM", then the (0002,0000) element: tag, "UL", 16-bit length, 32-bit value.
constexpr std::size_t PREAMBLE_SIZE = 128;
constexpr std::size_t META_START = PREAMBLE_SIZE + 4;
constexpr std::size_t GROUP_LENGTH_VALUE = META_START + 8;
// 144: the meta group elements after (0002,0000), then the data set, follow this fixed head.
constexpr std::size_t FIXED_HEAD_SIZE = GROUP_LENGTH_VALUE + 4;

// Values longer than this stay in the file while the toolkit checks it: only the meta group is
// used from the parsed object, so large pixel data never has to be in memory for that check.
constexpr Uint32 MAX_READ_LENGTH = 256;

std::uint16_t u16_at(std::array<std::uint8_t, FIXED_HEAD_SIZE> const& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t u32_at(std::array<std::uint8_t, FIXED_HEAD_SIZE> const& bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// Only NUL and SPACE: they are the padding of a UI value, any other character is part of it.
std::string trim_padding(OFString const& value)
{
    std::string_view text(value.c_str(), value.length());
    while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
        text.remove_suffix(1);
    return std::string(text);
}

std::string os_error_text(std::filesystem::path const& path, std::string_view action)
{
    std::string text(action);
    text += ' ';
    text += path.string();
    text += ": ";
    // Streams report failure without a reason; the C library underneath leaves it in errno.
    text += errno != 0 ? std::generic_category().message(errno) : std::string("unknown error");
    return text;
}

struct MetaUids {
    std::string sop_class_uid;
    std::string sop_instance_uid;
    std::string transfer_syntax_uid;
};

// The toolkit's full parse, kept only for its verdict and the three UIDs. The parsed object is
// dropped on return, before the raw read.
std::expected<MetaUids, ScuError> parse_with_toolkit(std::filesystem::path const& path)
{
    DcmFileFormat file;
    OFCondition const loaded = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, MAX_READ_LENGTH, ERM_autoDetect);
    if (loaded.bad())
        return std::unexpected(ScuError::read_file(path, loaded.text()));

    DcmMetaInfo* meta = file.getMetaInfo();
    OFString sop_class;
    OFString sop_instance;
    OFString transfer_syntax;
    if (meta != nullptr) {
        // A missing element leaves its string empty, which the check below reports.
        meta->findAndGetOFStringArray(DCM_MediaStorageSOPClassUID, sop_class);
        meta->findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, sop_instance);
        meta->findAndGetOFStringArray(DCM_TransferSyntaxUID, transfer_syntax);
    }
    MetaUids uids{ trim_padding(sop_class), trim_padding(sop_instance), trim_padding(transfer_syntax) };
    if (uids.sop_class_uid.empty() || uids.sop_instance_uid.empty() || uids.transfer_syntax_uid.empty())
        return std::unexpected(ScuError::read_file(path, "File Meta missing SOP Class/Instance/TransferSyntax"));
    return uids;
}

struct DatasetSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Locates the data set from the raw bytes: the data set is forwarded exactly as received, so the
// toolkit's re-encoding is never used.
std::expected<DatasetSpan, ScuError> locate_dataset(std::filesystem::path const& path, std::ifstream& in)
{
    errno = 0;
    in.open(path, std::ios::binary);
    if (!in)
        return std::unexpected(ScuError::io(os_error_text(path, "cannot open")));
    in.seekg(0, std::ios::end);
    std::streamoff const end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || end < 0)
        return std::unexpected(ScuError::io(os_error_text(path, "cannot seek in")));
    auto const file_size = static_cast<std::uint64_t>(end);

    std::array<std::uint8_t, FIXED_HEAD_SIZE> head{};
    if (file_size < head.size())
        return std::unexpected(ScuError::read_file(path, "not a Part-10 file (missing DICM preamble)"));
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size())))
        return std::unexpected(ScuError::io(os_error_text(path, "cannot read")));
    if (std::string_view(reinterpret_cast<char const*>(head.data()) + PREAMBLE_SIZE, 4) != "DICM")
        return std::unexpected(ScuError::read_file(path, "not a Part-10 file (missing DICM preamble)"));
    // The toolkit accepts a meta group without its group length, but then nothing says where the
    // data set begins without parsing it, and a guess could forward the wrong bytes.
    if (u16_at(head, META_START) != 0x0002 || u16_at(head, META_START + 2) != 0x0000)
        return std::unexpected(ScuError::read_file(path, "File Meta does not start at (0002,0000)"));
    // 64-bit sum: a group length near 4 GiB must not wrap around to a start inside the file.
    std::uint64_t const start = FIXED_HEAD_SIZE + std::uint64_t{ u32_at(head, GROUP_LENGTH_VALUE) };
    if (file_size < start)
        return std::unexpected(ScuError::read_file(path, "File Meta group length exceeds file size"));
    return DatasetSpan{ start, file_size - start };
}

} // namespace

std::expected<StagedFileInfo, ScuError> inspect_staged_file(std::filesystem::path const& path)
{
    auto uids = parse_with_toolkit(path);
    if (!uids)
        return std::unexpected(uids.error());
    std::ifstream in;
    auto span = locate_dataset(path, in);
    if (!span)
        return std::unexpected(span.error());
    return StagedFileInfo{
        .sop_class_uid = std::move(uids->sop_class_uid),
        .sop_instance_uid = std::move(uids->sop_instance_uid),
        .transfer_syntax_uid = std::move(uids->transfer_syntax_uid),
        .dataset_offset = span->offset,
        .dataset_size = span->size,
    };
}

std::expected<StagedFile, ScuError> read_staged_file(std::filesystem::path const& path)
{
    auto info = inspect_staged_file(path);
    if (!info)
        return std::unexpected(info.error());
    std::vector<std::uint8_t> dataset(static_cast<std::size_t>(info->dataset_size));
    if (!dataset.empty()) {
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(info->dataset_offset), std::ios::beg);
        if (!in.read(reinterpret_cast<char*>(dataset.data()), static_cast<std::streamsize>(dataset.size())))
            return std::unexpected(ScuError::io(os_error_text(path, "cannot read")));
    }
    return StagedFile{
        .sop_class_uid = std::move(info->sop_class_uid),
        .sop_instance_uid = std::move(info->sop_instance_uid),
        .transfer_syntax_uid = std::move(info->transfer_syntax_uid),
        .dataset = std::move(dataset),
    };
}

std::expected<std::vector<std::uint8_t>, std::string> build_part10_header(
    std::string const& sop_class_uid, std::string const& sop_instance_uid, std::string const& transfer_syntax_uid)
{
    // Explicit VRs keep this independent of the data dictionary. The TS UID goes in as text, so a
    // syntax the toolkit has no enum value for is written unchanged.
    DcmMetaInfo meta;
    Uint8 const version[2] = { 0, 1 };
    OFCondition cond = meta.putAndInsertUint8Array(DcmTag(DCM_FileMetaInformationVersion, EVR_OB), version, 2);
    if (cond.good())
        cond = meta.putAndInsertString(DcmTag(DCM_MediaStorageSOPClassUID, EVR_UI), sop_class_uid.c_str());
    if (cond.good())
        cond = meta.putAndInsertString(DcmTag(DCM_MediaStorageSOPInstanceUID, EVR_UI), sop_instance_uid.c_str());
    if (cond.good())
        cond = meta.putAndInsertString(DcmTag(DCM_TransferSyntaxUID, EVR_UI), transfer_syntax_uid.c_str());
    if (cond.good())
        cond = meta.putAndInsertString(DcmTag(DCM_ImplementationClassUID, EVR_UI), OFFIS_IMPLEMENTATION_CLASS_UID);
    if (cond.good()) {
        cond = meta.putAndInsertString(
            DcmTag(DCM_ImplementationVersionName, EVR_SH), OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    }
    if (cond.good())
        cond = meta.computeGroupLengthAndPadding(
            EGL_withGL, EPD_noChange, EXS_LittleEndianExplicit, EET_ExplicitLength);
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));

    // Room for the preamble, the fixed elements and the caller's UIDs with their headers and pads.
    std::vector<std::uint8_t> buffer(
        4096 + sop_class_uid.size() + sop_instance_uid.size() + transfer_syntax_uid.size());
    DcmOutputBufferStream stream(buffer.data(), buffer.size());
    meta.transferInit();
    cond = meta.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    meta.transferEnd();
    if (cond.bad())
        return std::unexpected(one_line(cond.text()));

    void* written = nullptr;
    offile_off_t written_size = 0;
    stream.flush();
    stream.flushBuffer(written, written_size);
    auto const* first = static_cast<std::uint8_t const*>(written);
    return std::vector<std::uint8_t>(first, first + written_size);
}

} // namespace vevuvud::dicom
