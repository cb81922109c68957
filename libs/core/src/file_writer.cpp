/*
 * Writes log lines to a per-day file on one background thread. push appends (date, line) pairs
 * under the mutex, and loop swaps the whole queue into a local batch, then writes it without
 * holding the lock. roll_over switches files when a line's date differs from the open one.
 * open_initial must run first, because it opens the file and starts the thread. stop sets the
 * stopping flag, lets loop drain what is queued, joins the thread and closes the file.
 */
#include "file_writer.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log_dispatch.h"

namespace vevuvud::log {

std::string utc_date(std::chrono::system_clock::time_point time)
{
    // The timestamp starts with "YYYY-MM-DD" before the 'T', so its first ten characters are the
    // date.
    return format_timestamp(time).substr(0, 10);
}

FileWriter::FileWriter(std::filesystem::path dir, std::size_t capacity)
    : m_dir(std::move(dir))
    , m_capacity(capacity)
{
}

FileWriter::~FileWriter()
{
    stop();
}

std::expected<void, std::string> FileWriter::open_initial()
{
    std::string date = utc_date(std::chrono::system_clock::now());
    auto opened = open_for(date);
    if (!opened)
        return std::unexpected(opened.error());
    m_file = *opened;
    m_date = date;
    // The thread is started only after m_file and m_date are set, so loop never writes to a null
    // file. It captures this, and the destructor's stop() joins it.
    m_thread = std::thread([this] { loop(); });
    return {};
}

void FileWriter::push(std::string date, std::string line)
{
    {
        std::lock_guard lock(m_mutex);
        // A full queue or a stop already under way drops the line rather than making the caller
        // wait.
        if (m_stopping || m_queue.size() >= m_capacity)
            return;
        m_queue.emplace_back(std::move(date), std::move(line));
    }
    m_cv.notify_one();
}

void FileWriter::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // A repeated call returns here, so the destructor's stop after an explicit one does
        // nothing.
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_cv.notify_one();
    // Not joinable when open_initial failed or was never called; only the file, if any, is closed
    // then.
    if (m_thread.joinable())
        m_thread.join();
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

std::expected<std::FILE*, std::string> FileWriter::open_for(std::string const& date)
{
    // The directory may have been removed or may never have been made; try again here.
    std::error_code ignored;
    std::filesystem::create_directories(m_dir, ignored);
    std::filesystem::path path = m_dir / ("vevuvud.log." + date);
    // Append mode keeps the earlier lines when the process restarts on the same day.
    std::FILE* file = std::fopen(path.string().c_str(), "ab");
    if (!file)
        return std::unexpected(fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno)));
    return file;
}

void FileWriter::loop()
{
    std::deque<std::pair<std::string, std::string>> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // The loop ends only once the queue is empty, so every line queued before stop is
            // written.
            if (m_queue.empty() && m_stopping)
                return;
            // Takes the whole queue in one step and leaves m_queue empty, so a push waits only for
            // this swap and never for the disk.
            batch.swap(m_queue);
        }
        for (auto& [date, line] : batch) {
            // Dates are compared as text, so any change, including to an earlier date, opens that
            // date's file.
            if (date != m_date)
                roll_over(date);
            std::fwrite(line.data(), 1, line.size(), m_file);
        }
        std::fflush(m_file);
        batch.clear();
    }
}

void FileWriter::roll_over(std::string const& date)
{
    auto opened = open_for(date);
    if (!opened) {
        // Keep writing to the previous day's file rather than lose the lines; say so once per day.
        std::fprintf(stderr, "Couldn't create writer for logs: %s\n", opened.error().c_str());
        // Recording the new date stops every later line of that day from retrying the open.
        m_date = date;
        return;
    }
    // The old file is closed only after the new one opened.
    std::fclose(m_file);
    m_file = *opened;
    m_date = date;
}

} // namespace vevuvud::log
