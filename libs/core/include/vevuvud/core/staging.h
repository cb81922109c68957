#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vevuvud::core {

// A received object is written under a temporary name in the staging directory and renamed to
// its final name only once it is on disk; these names never reach the queue. Any such file found
// at start-up belongs to a transfer that was never acknowledged to its sender.
inline constexpr std::string_view STAGING_TEMP_PREFIX = ".incoming-";

inline bool is_staging_temp_name(std::string_view file_name)
{
    return file_name.starts_with(STAGING_TEMP_PREFIX);
}

// Removes leftover temporary files from the staging directory; returns how many went.
// Failures to list or remove are skipped (the next start tries again).
inline std::size_t remove_staging_leftovers(std::filesystem::path const& staging_dir)
{
    std::size_t removed = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(staging_dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (!is_staging_temp_name(it->path().filename().string()))
            continue;
        std::error_code remove_error;
        if (it->is_regular_file(remove_error) && std::filesystem::remove(it->path(), remove_error))
            ++removed;
    }
    return removed;
}

} // namespace vevuvud::core
