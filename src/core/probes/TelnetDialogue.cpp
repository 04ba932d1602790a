#include "core/probes/TelnetDialogue.h"

#include "core/probes/ModelKeyTable.h"
#include "core/text/Regex.h"

#include <optional>

namespace {

using Step = TelnetDialogue::Step;
using Line = TelnetDialogue::Line;
using End = TelnetDialogue::End;

Step status(const char* word, const char* detail, Line send, End end) {
    Step s;
    s.statusChanged = true;
    s.statusWord = QLatin1String(word);
    s.statusDetail = QLatin1String(detail);
    s.send = send;
    s.end = end;
    return s;
}

Step answer(const QString& model, const QString& version) {
    Step s;
    s.statusChanged = true;
    s.statusWord = model;
    s.statusDetail = version;
    s.end = End::Version;
    s.model = model;
    s.version = version;
    return s;
}

// The order matters when one chunk holds several texts. "Firmware version: V02.01\nR1>" must give
// the version before the prompt is looked at, or the command would be sent again. "Login
// incorrect" followed by "Login:" must end the dialogue instead of sending the name once more.
std::optional<Step> decide(const QString& chunk) {
    auto has = [&chunk](const char* pattern) { return RegexMatch(QLatin1String(pattern), chunk); };
    if (has("illegal password"))
        return status("error", "illegal password", Line::None, End::Complaint);
    if (has("Login incorrect"))
        return status("error", "Login incorrect", Line::None, End::Complaint);
    if (has("password:"))
        return status("input", "pass", Line::LoginPassword, End::No);
    if (has("Login:"))
        return status("input", "login", Line::LoginName, End::No);
    if (has("Firmware version:"))
        return answer(ModelKeyTable::fromShowVersion(chunk), ModelKeyTable::showVersionVersion(chunk));
    if (has("description:")) {
        const QString description = ModelKeyTable::hereisDescription(chunk);
        return answer(ModelKeyTable::fromDescription(description),
                      ModelKeyTable::descriptionVersion(description));
    }
    if (has("#"))
        return status("input", "hereis", Line::Hereis, End::No);
    if (has(">"))
        return status("input", "show version", Line::ShowVersion, End::No);
    if (has("no more jobs"))
        return status("error", "no more jobs", Line::None, End::Complaint);
    return std::nullopt;
}

} // namespace

TelnetDialogue::Step TelnetDialogue::feed(const QString& chunk) {
    if (m_ended || chunk.isEmpty())
        return {};
    // A prompt split as "Log" and "in:" is matched here as "Login:".
    const QString text = m_pending + chunk;
    std::optional<Step> step = decide(text);
    if (!step) {
        // Keeps the newest characters, since a split prompt continues at the end of the text.
        m_pending = text.right(kMaxPendingChars);
        return {};
    }
    // Text that led to a step is dropped, so an old prompt is not answered a second time.
    m_pending.clear();
    m_ended = step->end != End::No;
    return *step;
}

QString TelnetDialogue::commandText(Line line) {
    switch (line) {
    case Line::ShowVersion:
        return QStringLiteral("show version");
    case Line::Hereis:
        return QStringLiteral("hereis");
    default:
        return {};
    }
}
