#include "vevuvud/core/log_ring.h"

#include "vevuvud/support/text.h"

namespace vevuvud::core {

namespace {

bool is_trailing_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

void LogRing::push(std::string_view line)
{
    std::string text = to_valid_utf8(line);
    while (!text.empty() && is_trailing_space(text.back()))
        text.pop_back();
    if (text.empty())
        return;

    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return;
    try {
        while (m_lines.size() >= m_capacity && !m_lines.empty())
            m_lines.pop_front();
        m_lines.push_back(std::move(text));
    } catch (...) {
        // A push that failed half way may have left the deque in any valid state; rather than
        // serve a ring of unknown content, stop using it, as a poisoned lock would.
        m_poisoned = true;
    }
}

std::vector<std::string> LogRing::snapshot() const
{
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return {};
    return { m_lines.begin(), m_lines.end() };
}

} // namespace vevuvud::core
