/*
 * Builds the store's two error kinds: a SQLite failure, its message flattened to one line with a
 * fixed prefix, and a poisoned store.
 */
#include "vevuvud/queue/queue_error.h"

#include <utility>

#include "vevuvud/support/text.h"

namespace vevuvud::queue {

QueueError QueueError::database(std::string_view sqlite_message)
{
    return QueueError(QueueErrorKind::Database, "sqlite error: " + one_line(sqlite_message));
}

QueueError QueueError::poisoned()
{
    return QueueError(QueueErrorKind::Poisoned, "queue mutex poisoned");
}

QueueError::QueueError(QueueErrorKind kind, std::string message)
    : m_kind(kind)
    , m_message(std::move(message))
{
}

} // namespace vevuvud::queue
