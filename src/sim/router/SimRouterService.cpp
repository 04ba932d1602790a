/*
 * Answers FTP reads and writes of a router's pseudo-files from a shared SimRouterState. retrieve()
 * and list() build their texts from that state at the moment of the call, so a finished upload
 * shows up in the next read. store() checks the configured refusals, then picks an upload object
 * by file name and model kind. The upload takes its bytes in write() and touches the state only in
 * finish(), which then calls the hooks so that the owner can publish the change or restart.
 */
#include "sim/router/SimRouterService.h"

#include "sim/SimLog.h"
#include "sim/router/SimFirmwareImage.h"

namespace {

// SIDE-A.cfg / SIDE-B.cfg: kept whole once the transfer ends normally; a broken-off write changes
// nothing (the router never takes half a configuration).
class ConfigUpload : public FtpdUpload {
  public:
    ConfigUpload(SimRouterState& state, SimRouterHooks& hooks, int side)
        : m_state(state), m_hooks(hooks), m_side(side) {}
    bool write(const char* data, qint64 size, FtpdReply& refusal) override {
        // The size is tested before appending, so the buffer never grows past the limit. Exactly
        // 4194304 bytes (4 * 1024 * 1024) are still accepted; one more gets 552.
        if (m_data.size() + size > SimRouterService::kMaxConfigBytes) {
            refusal = {552, QStringLiteral("Configuration too large.")};
            return false;
        }
        m_data.append(data, size);
        return true;
    }
    FtpdStoreOutcome finish(bool complete) override {
        if (complete) {
            // The upload replaces the side's old text as a whole, so a complete but empty one
            // leaves an empty configuration. The hook comes after the assignment because it
            // publishes what the state holds at that moment.
            m_state.sides[m_side].config = m_data;
            m_hooks.stateChanged();
        }
        return {};
    }

  private:
    SimRouterState& m_state;
    SimRouterHooks& m_hooks;
    int m_side;
    QByteArray m_data;
};

// BOOTFIRM / BOOTCONF: "boot firmware SIDE-x.frm" / "boot configuration SIDE-x.cfg" lines.
class BootUpload : public FtpdUpload {
  public:
    BootUpload(SimRouterState& state, SimRouterHooks& hooks, bool firmware)
        : m_state(state), m_hooks(hooks), m_firmware(firmware) {}
    bool write(const char* data, qint64 size, FtpdReply& refusal) override {
        if (m_data.size() + size > SimRouterService::kMaxBootBytes) {
            refusal = {552, QStringLiteral("Boot selection too large.")};
            return false;
        }
        m_data.append(data, size);
        return true;
    }
    FtpdStoreOutcome finish(bool complete) override {
        FtpdStoreOutcome out;
        if (!complete)
            return out;
        // The same class serves both files, and the flag picks the expected wording: with
        // m_firmware set, "boot firmware SIDE-B.frm" gives 1, while a "boot configuration" line
        // gives no side at all.
        const auto side = m_firmware
                              ? SimRouterTexts::parseBootSelection(m_data, "boot firmware ", ".frm")
                              : SimRouterTexts::parseBootSelection(m_data, "boot configuration ", ".cfg");
        if (!side) {
            // An empty upload ends here too, since it names no side. The state is untouched, so
            // the hook is not called.
            out.reply = {550, m_firmware
                                  ? QStringLiteral("Invalid boot firmware selection; nothing changed.")
                                  : QStringLiteral("Invalid boot configuration selection; nothing changed.")};
            return out;
        }
        (m_firmware ? m_state.bootFirmware : m_state.bootConfig) = *side;
        m_hooks.stateChanged();
        return out;
    }

  private:
    SimRouterState& m_state;
    SimRouterHooks& m_hooks;
    bool m_firmware;
    QByteArray m_data;
};

// SIDE-A.frm / SIDE-B.frm, or an image under its own name on a single-image model (side A).
class FirmwareUpload : public FtpdUpload {
  public:
    FirmwareUpload(SimRouterState& state, SimRouterHooks& hooks, const QString& model, int side, QString name)
        : m_state(state), m_hooks(hooks), m_image(model), m_side(side), m_name(std::move(name)) {}
    bool write(const char* data, qint64 size, FtpdReply&) override {
        m_image.add(data, size);
        return true;
    }
    FtpdStoreOutcome finish(bool complete) override {
        // Unlike a configuration, a broken-off image still changes the side: the verdict is taken
        // with complete == false and stored along with the size and checksum.
        const SimFirmwareImage::Verdict v = m_image.finish(complete);
        SimSideState& side = m_state.sides[m_side];
        side.invalid = !v.valid;
        side.invalidReason = v.reason;
        // A rejected image leaves the previous version string in place; firmInfo() then prints
        // INVALID for the side instead of that version.
        if (v.valid)
            side.version = v.version;
        side.lastImage = SimStoredImage{m_name, v.size, v.crc32, complete};
        // A fixed report from the fleet file stood for the old images; from now on it is generated.
        m_state.firminfo.reset();
        m_hooks.stateChanged();
        return {};
    }

  private:
    SimRouterState& m_state;
    SimRouterHooks& m_hooks;
    SimFirmwareImage m_image;
    int m_side;
    QString m_name;
};

// RESET: the bytes are taken and ignored; a complete write restarts the router.
class ResetUpload : public FtpdUpload {
  public:
    ResetUpload(SimRouterState& state, SimRouterHooks& hooks, bool neverAnswered)
        : m_state(state), m_hooks(hooks), m_neverAnswered(neverAnswered) {}
    bool write(const char*, qint64, FtpdReply&) override { return true; }
    FtpdStoreOutcome finish(bool complete) override {
        FtpdStoreOutcome out;
        if (!complete)
            return out;
        ++m_state.resets;
        // The router counts as down from here, although its server keeps listening until the
        // queued goDown() runs. Setting this before stateChanged() lets the published state
        // already show the reset and the new count.
        m_state.up = false;
        m_hooks.stateChanged();
        m_hooks.restartRequested();
        // The two settings go together: either the reply is sent and the session closes, or
        // nothing is sent and the session falls silent. SimRouter::goDown() relies on this, as it
        // spares silent sessions and leaves them for comeUp() to abort.
        out.sendReply = !m_neverAnswered;
        out.then = m_neverAnswered ? FtpdStoreOutcome::Then::Silence : FtpdStoreOutcome::Then::Close;
        return out;
    }

  private:
    SimRouterState& m_state;
    SimRouterHooks& m_hooks;
    bool m_neverAnswered;
};

// Returns the index into SimRouterState::sides, or -1 for other names. The match is exact and
// case-sensitive: with ".cfg", "SIDE-B.cfg" gives 1 and "side-b.cfg" gives -1.
int sideOfName(const QByteArray& name, const char* ext) {
    if (name == QByteArray("SIDE-A") + ext)
        return 0;
    if (name == QByteArray("SIDE-B") + ext)
        return 1;
    return -1;
}

// Names that store() must not take for a firmware image on a single-image model. FIRMINFO and
// BOOTFIRM contain "FIRM" and would otherwise pass its name test.
const QList<QByteArray>& reportNames() {
    static const QList<QByteArray> names = {"FIRMINFO", "CONFINFO", "BOOTFIRM", "BOOTCONF", "RESET"};
    return names;
}

} // namespace

// Config, state, log and hooks are kept by reference and must outlive the service. The address is
// read right here, so the config has to be constructed first; SimRouter ensures that by declaring
// m_config and m_state before m_service.
SimRouterService::SimRouterService(const SimRouterConfig& config, SimRouterState& state, SimLog& log,
                                   SimRouterHooks& hooks)
    : m_config(config), m_state(state), m_log(log), m_hooks(hooks), m_who(config.address.toString()) {}

void SimRouterService::logCommand(const QByteArray& line) {
    m_log.command(m_who, line);
}

QString SimRouterService::greeting() const {
    return QStringLiteral("KORVAnet %1 FTP server ready.").arg(m_config.model.toUpper());
}

FtpdService::UserAnswer SimRouterService::user(const QByteArray& name) {
    // An unknown name, or a login that is set to be refused, gets the ordinary password prompt;
    // password() then turns it down.
    if (m_config.noPassword && !m_config.faults.refuseLogin && name == m_config.user)
        return UserAnswer::LoggedIn;
    return UserAnswer::NeedPassword;
}

// With noPassword set this fails for whatever is sent, because the configured user has already
// been let in by user() and nobody else may log in.
bool SimRouterService::password(const QByteArray& user, const QByteArray& password) {
    return !m_config.faults.refuseLogin && !m_config.noPassword && user == m_config.user &&
           password == m_config.password;
}

// The write-only names, RESET and SIDE-x.frm, end in the 550 branch although list() shows them. So
// does BOOTFIRM on a single-image model, which has no second image to choose.
bool SimRouterService::retrieve(const QByteArray& name, QByteArray& content, FtpdReply& refusal) {
    const int cfg = sideOfName(name, ".cfg");
    if (name == "FIRMINFO")
        content = SimRouterTexts::firmInfo(m_state, singleImage());
    else if (name == "CONFINFO")
        content = SimRouterTexts::confInfo(m_state);
    else if (name == "BOOTFIRM" && !singleImage())
        content = SimRouterTexts::bootFirm(m_state);
    else if (name == "BOOTCONF")
        content = SimRouterTexts::bootConf(m_state);
    else if (cfg >= 0)
        content = m_state.sides[cfg].config;
    else {
        refusal = {550, QStringLiteral("%1: No such file.").arg(SimLog::printable(name))};
        return false;
    }
    return true;
}

bool SimRouterService::storeRefused(const QByteArray& name) const {
    return m_config.faults.refuseAllStores || m_config.faults.refusedStoreNames.contains(name);
}

std::unique_ptr<FtpdUpload> SimRouterService::store(const QByteArray& name, FtpdReply& refusal) {
    // Configured refusals come first, so they win over the checks by name and model, and no upload
    // object exists that could change the state.
    if (storeRefused(name)) {
        refusal = {550, QStringLiteral("%1: Permission denied.").arg(SimLog::printable(name))};
        return nullptr;
    }
    const int cfg = sideOfName(name, ".cfg");
    const int frm = sideOfName(name, ".frm");
    if (cfg >= 0)
        return std::make_unique<ConfigUpload>(m_state, m_hooks, cfg);
    if (name == "BOOTCONF")
        return std::make_unique<BootUpload>(m_state, m_hooks, false);
    if (name == "RESET")
        return std::make_unique<ResetUpload>(m_state, m_hooks, m_config.faults.resetNeverAnswered);
    // The accepted firmware names depend on the model. With two images only SIDE-A.frm and
    // SIDE-B.frm count. A single-image model takes a name such as "J4FIRM.bin", but not
    // "SIDE-A.frm", which lacks the upper-case "FIRM", nor a name with a slash.
    if (!singleImage()) {
        if (name == "BOOTFIRM")
            return std::make_unique<BootUpload>(m_state, m_hooks, true);
        if (frm >= 0)
            return std::make_unique<FirmwareUpload>(m_state, m_hooks, m_config.model, frm,
                                                    SimLog::printable(name));
    } else if (name.contains("FIRM") && !reportNames().contains(name) && !name.contains('/')) {
        return std::make_unique<FirmwareUpload>(m_state, m_hooks, m_config.model, 0, SimLog::printable(name));
    }
    refusal = {550, QStringLiteral("%1: Cannot store this file.").arg(SimLog::printable(name))};
    return nullptr;
}

QList<FtpdListItem> SimRouterService::list() {
    const bool single = singleImage();
    // Sizes come from the same functions that retrieve() uses, so a listed size matches the text
    // served as long as the state stays the same. Both configurations are listed for single-image
    // models too, as these have two configuration sides but one image.
    QList<FtpdListItem> items = {
        {"FIRMINFO", SimRouterTexts::firmInfo(m_state, single).size()},
        {"CONFINFO", SimRouterTexts::confInfo(m_state).size()},
        {"SIDE-A.cfg", m_state.sides[0].config.size()},
        {"SIDE-B.cfg", m_state.sides[1].config.size()},
    };
    if (!single) {
        // The size is 0 until an image has been uploaded, because the fleet file gives a side a
        // version but no image bytes.
        items.append({"SIDE-A.frm", m_state.sides[0].lastImage ? m_state.sides[0].lastImage->size : 0});
        items.append({"SIDE-B.frm", m_state.sides[1].lastImage ? m_state.sides[1].lastImage->size : 0});
        items.append({"BOOTFIRM", SimRouterTexts::bootFirm(m_state).size()});
    }
    items.append({"BOOTCONF", SimRouterTexts::bootConf(m_state).size()});
    items.append({"RESET", 0});
    return items;
}

FtpdTransferFaults SimRouterService::transferFaults() const {
    FtpdTransferFaults f;
    f.bytesPerSecond = m_config.faults.bytesPerSecond;
    f.dropAfterBytes = m_config.faults.dropAfterBytes;
    f.dropControlToo = m_config.faults.dropControl;
    return f;
}
