#pragma once

#include <QString>

namespace NetworkReason {

// The network's and the waiting's own reasons ("Connection refused") name no host, and a script runs
// rudoctl against many: such a message is led by "HOST:PORT: ". The peer's replies and our checks of
// what it sent are about the host in hand and come back as they are.
QString withTarget(const QString& host, quint16 port, const QString& message);

} // namespace NetworkReason
