/*
 * Receives one C-STORE data set into the staging directory and answers the sender. IncomingStore
 * keeps the first NAME_HASH_SPAN bytes in memory. start() then picks the final name from the SOP
 * Instance UID or from a content hash, opens a uniquely named temporary file, and writes the
 * Part-10 header followed by the held bytes. Later fragments pass through write_out() in
 * WRITE_BLOCK batches. complete() flushes, fsyncs, closes and renames the file without replacing
 * an existing one, syncs the directory, sends the response and only then hands the object on.
 * Write failures are recorded once and become an out-of-resources status, not an error return.
 */
#include "c_store.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vevuvud/core/log.h"
#include "vevuvud/core/staging.h"
#include "vevuvud/dicom/command_set.h"
#include "vevuvud/dicom/staged_file.h"

namespace vevuvud::dicom {

namespace {

constexpr char const* TARGET = "vevuvud_dicom::scp";
// The held head and the hashed span share this size, so a fallback name depends only on bytes
// already held when start() runs.
constexpr std::size_t NAME_HASH_SPAN = 1024;
// Many small fragments become one write() per 256 KiB block.
constexpr std::size_t WRITE_BLOCK = 256 * 1024;

// Joined with the process id in the temporary name, so two stores of the same object never race
// for one temporary path.
std::atomic<std::uint64_t> g_temp_counter{ 0 };

bool write_all(int fd, std::uint8_t const* data, std::size_t size)
{
    // write() may take fewer bytes than asked, so the loop advances by what was written; EINTR
    // retries, and any other error returns false with errno left for the caller.
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Renames without replacing: a file that appeared under the final name meanwhile (the same
// object over a parallel association) is kept, and this one counts as a duplicate.
int rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means the flag or the call is unsupported; every other errno, EEXIST
    // included, goes back to complete() as it is.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails the same way when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    // The data already has its final name; a failed unlink of the old name is not reported.
    return 0;
}

// Makes the new directory entry from the rename durable; returns 0 or the errno.
int sync_directory(std::filesystem::path const& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // EINVAL means this file system cannot sync a directory, which counts as success.
    int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return result;
}

} // namespace

std::expected<void, ScpError> send_response(ResponsePort& port, std::uint8_t context_id, std::vector<std::uint8_t> const& command)
{
    if (auto sent = port.send_command(context_id, command); !sent)
        return std::unexpected(ScpError::association(sent.error()));
    return {};
}

// A head shorter than NAME_HASH_SPAN is hashed whole; a longer one only up to the span, so bytes
// past 1024 never change the name.
std::string fallback_name_base(std::span<std::uint8_t const> dataset_head)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::uint8_t byte : dataset_head.first(std::min(dataset_head.size(), NAME_HASH_SPAN))) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("unknown_{:016x}", hash);
}

std::string staged_file_name(std::string const& name_base, bool is_fallback)
{
    if (is_fallback)
        return name_base + ".dcm";
    std::string stem;
    // For example "1.2.3 " becomes "1.2.3.dcm", while "abc" becomes ".dcm", which start() checks
    // for.
    for (char c : name_base) {
        if ((c >= '0' && c <= '9') || c == '.')
            stem.push_back(c);
    }
    return stem + ".dcm";
}

// The SOP Class falls back to DEFAULT_SOP_CLASS when the command had none; it goes into the file
// meta and into the response.
IncomingStore::IncomingStore(CStoreRequest request, std::filesystem::path staging_dir)
    : m_request(std::move(request))
    , m_staging_dir(std::move(staging_dir))
    , m_sop_class(m_request.sop_class_uid.value_or(std::string(DEFAULT_SOP_CLASS)))
{
}

// After a successful rename m_temp_path is empty, so only an unfinished store loses its file here.
IncomingStore::~IncomingStore()
{
    remove_temporary();
}

// Both handles are reset, so a second call does nothing.
void IncomingStore::remove_temporary()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp_path.empty()) {
        ::unlink(m_temp_path.c_str());
        m_temp_path.clear();
    }
}

void IncomingStore::append(ResponsePort const& port, std::uint8_t context_id, std::span<std::uint8_t const> fragment)
{
    // Only the first fragment's context decides the syntax; a context the port does not know gives
    // DEFAULT_TRANSFER_SYNTAX.
    if (!m_transfer_syntax)
        m_transfer_syntax = port.transfer_syntax(context_id).value_or(std::string(DEFAULT_TRANSFER_SYNTAX));
    if (!m_started) {
        // The whole fragment is kept, so the head can pass 1024 bytes (one 16 KiB fragment makes
        // it 16 KiB); all of it is written after the header.
        m_head.insert(m_head.end(), fragment.begin(), fragment.end());
        if (m_head.size() >= NAME_HASH_SPAN)
            start();
        return;
    }
    write_out(fragment);
}

void IncomingStore::start()
{
    // Set before any early return, so complete() never runs start() twice.
    m_started = true;
    // Covers complete() on an empty data set, when append() never ran.
    if (!m_transfer_syntax)
        m_transfer_syntax = std::string(DEFAULT_TRANSFER_SYNTAX);

    std::string const& uid = m_request.sop_instance_uid.value_or(std::string());
    // A UID that leaves nothing for a file name would make every such object collide with the
    // first one and be dropped as a duplicate; name it by its content instead.
    bool const fallback = !m_request.sop_instance_uid || staged_file_name(uid, false) == ".dcm";
    m_name_base = fallback ? fallback_name_base(m_head) : uid;
    m_final_path = m_staging_dir / staged_file_name(m_name_base, fallback);

    std::error_code ec;
    // symlink_status also sees a dangling link as taken; if the check itself fails (ec set), the
    // store goes ahead, and the rename still refuses to replace.
    if (std::filesystem::symlink_status(m_final_path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        // m_fd stays -1, so write_out() drops the rest of the data and complete() answers success
        // with no hand-off.
        m_duplicate = true;
        m_head.clear();
        return;
    }

    // m_name_base becomes the instance UID in the meta, so a fallback file carries its "unknown_"
    // name there as well as in the response.
    auto header = build_part10_header(m_sop_class, m_name_base, *m_transfer_syntax);
    if (!header) {
        m_meta_error = header.error();
        m_head.clear();
        return;
    }

    std::string temp_name = fmt::format("{}{}-{}-{}", core::STAGING_TEMP_PREFIX, m_final_path.filename().string(),
        ::getpid(), g_temp_counter.fetch_add(1));
    m_temp_path = m_staging_dir / temp_name;
    m_fd = ::open(m_temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        int error = errno;
        // Cleared before fail_write() so remove_temporary() never unlinks a file this object did
        // not create.
        m_temp_path.clear();
        fail_write(error);
        m_head.clear();
        return;
    }
    // The extra 16 KiB lets a buffer just under WRITE_BLOCK take one more fragment of that size
    // without reallocating.
    m_buffer.reserve(WRITE_BLOCK + 16384);
    write_out(*header);
    write_out(m_head);
    m_head.clear();
    m_head.shrink_to_fit();
}

void IncomingStore::write_out(std::span<std::uint8_t const> bytes)
{
    if (m_fd < 0)
        return; // duplicate, or a failure already recorded: the rest of the data set is dropped
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    // The last partial block stays buffered until complete() writes it.
    if (m_buffer.size() < WRITE_BLOCK)
        return;
    // The buffer is cleared even on failure; fail_write() closes m_fd, so later calls return at
    // once.
    if (!write_all(m_fd, m_buffer.data(), m_buffer.size()))
        fail_write(errno);
    m_buffer.clear();
}

void IncomingStore::fail_write(int error)
{
    // The first error is kept, so the log shows the earliest reason.
    if (!m_write_error)
        m_write_error = os_error_text(error);
    remove_temporary();
}

// Echoes the request's message id; AffectedSopInstanceUid is m_name_base, so a UID-less request is
// answered with its fallback name.
std::expected<void, ScpError> IncomingStore::respond(ResponsePort& port, std::uint8_t context_id, std::uint16_t status)
{
    auto response = CommandWriter::begin()
                        .put_ui(tag::AffectedSopClassUid, m_sop_class)
                        .put_us(tag::CommandField, command::CStoreRsp)
                        .put_us(tag::MessageIdBeingRespondedTo, m_request.message_id)
                        .put_us(tag::CommandDataSetType, command::NoDataSet)
                        .put_us(tag::Status, status)
                        .put_ui(tag::AffectedSopInstanceUid, m_name_base);
    return send_response(port, context_id, std::move(response).finish());
}

std::expected<void, ScpError> IncomingStore::complete(ResponsePort& port, std::uint8_t response_context,
    std::string const& calling_ae, std::string const& called_ae, HandoffSender& handoff)
{
    // A data set shorter than NAME_HASH_SPAN never reached start() through append().
    if (!m_started)
        start();

    // The earlier file is the one routed; this copy is acknowledged but not handed off.
    if (m_duplicate)
        return respond(port, response_context, STATUS_SUCCESS);

    if (m_meta_error) {
        log::error(TARGET, "failed to encode Part-10",
            { log::field("error", ScpError::meta_encode(*m_meta_error).message()), log::field("sop_uid", m_name_base) });
        return respond(port, response_context, STATUS_OUT_OF_RESOURCES);
    }

    if (m_fd >= 0 && !m_buffer.empty()) {
        if (!write_all(m_fd, m_buffer.data(), m_buffer.size()))
            fail_write(errno);
        m_buffer.clear();
    }
    // Stored means on disk: the sender may delete its copy once it hears success.
    if (m_fd >= 0 && ::fsync(m_fd) != 0)
        fail_write(errno);
    if (m_fd >= 0) {
        // close() can report a write error deferred by the file system; m_fd is reset first so
        // fail_write() does not close it again.
        int closed = ::close(m_fd);
        m_fd = -1;
        if (closed != 0)
            fail_write(errno);
    }
    if (!m_write_error) {
        int renamed = rename_no_replace(m_temp_path, m_final_path);
        // Another association took the name between start()'s check and now: same outcome as a
        // duplicate.
        if (renamed == EEXIST) {
            remove_temporary();
            return respond(port, response_context, STATUS_SUCCESS);
        }
        if (renamed != 0) {
            fail_write(renamed);
        } else {
            // The temporary name no longer exists, so the destructor has nothing to unlink.
            m_temp_path.clear();
            if (int synced = sync_directory(m_staging_dir); synced != 0) {
                // The data is on disk but its name may not survive a power cut; do not claim it.
                ::unlink(m_final_path.c_str());
                fail_write(synced);
            }
        }
    }
    if (m_write_error) {
        log::error(TARGET, "failed to write staged file", { log::field("error", *m_write_error), log::field("path", m_final_path) });
        return respond(port, response_context, STATUS_OUT_OF_RESOURCES);
    }

    // The response goes out before the hand-off; if it fails, nothing is handed off and the
    // renamed file stays in the staging directory.
    if (auto sent = respond(port, response_context, STATUS_SUCCESS); !sent)
        return sent;

    ReceivedObject object{ m_final_path, calling_ae, called_ae, m_name_base, m_sop_class };
    // The sender has already been told success, so a closed channel only ends the association.
    if (!handoff.send(std::move(object))) {
        log::warn(TARGET, "SCP channel closed, stopping association");
        return std::unexpected(ScpError::channel_send());
    }
    return {};
}

} // namespace vevuvud::dicom
