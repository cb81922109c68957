#pragma once

#include <string>
#include <string_view>

namespace vevuvud::queue {

enum class QueueErrorKind { Database, Poisoned };

// Every failure of a queue operation. message() is the one line callers log or answer with:
// "sqlite error: {sqlite's message}" or "queue mutex poisoned".
class QueueError {
public:
    static QueueError database(std::string_view sqlite_message);
    static QueueError poisoned();

    QueueErrorKind kind() const { return m_kind; }
    std::string const& message() const { return m_message; }

private:
    QueueError(QueueErrorKind kind, std::string message);

    QueueErrorKind m_kind;
    std::string m_message;
};

} // namespace vevuvud::queue
