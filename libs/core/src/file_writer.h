#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vevuvud::log {

// "YYYY-MM-DD" of a time point, in UTC: the suffix of that day's log file.
std::string utc_date(std::chrono::system_clock::time_point time);

// Writes log lines to vevuvud.log.YYYY-MM-DD (UTC) on one background thread. Callers only enqueue;
// when the queue is full the line is dropped, so a slow disk never stalls the DICOM or HTTP
// threads. Each line carries its own date, and the first line of a new date opens that day's file.
class FileWriter {
public:
    FileWriter(std::filesystem::path dir, std::size_t capacity);
    ~FileWriter();
    FileWriter(FileWriter const&) = delete;
    FileWriter& operator=(FileWriter const&) = delete;

    // Opens today's file (creating the directory) and starts the writer thread.
    std::expected<void, std::string> open_initial();

    // Never blocks on I/O. Dropped when the queue is full or the writer has stopped.
    void push(std::string date, std::string line);

    // Writes everything queued, then closes the file. Idempotent.
    void stop();

private:
    std::expected<std::FILE*, std::string> open_for(std::string const& date);
    void loop();
    void roll_over(std::string const& date);

    std::filesystem::path m_dir;
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<std::string, std::string>> m_queue;
    bool m_stopping = false;
    std::FILE* m_file = nullptr;
    std::string m_date;
    std::thread m_thread;
};

} // namespace vevuvud::log
