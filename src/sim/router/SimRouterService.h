#pragma once

#include "sim/ftpd/FtpdService.h"
#include "sim/router/SimRouterConfig.h"
#include "sim/router/SimRouterState.h"

class SimLog;

// What the owner of a router must do when the pseudo-files change it.
class SimRouterHooks {
  public:
    virtual ~SimRouterHooks() = default;
    // The state changed (the --state file is rewritten before the client gets its reply).
    virtual void stateChanged() = 0;
    // A RESET was written: the router is to go down once the reply (if any) has gone out.
    virtual void restartRequested() = 0;
};

// The maintenance FTP service of one KORVAnet router: the pseudo-files FIRMINFO, CONFINFO,
// SIDE-A/B.cfg, SIDE-A/B.frm (or an image's own name on single-image models), BOOTFIRM, BOOTCONF and
// RESET, with the fleet file's faults. No sockets here: FtpdSession drives it.
class SimRouterService : public FtpdService {
  public:
    static constexpr qint64 kMaxConfigBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxBootBytes = 64 * 1024;

    SimRouterService(const SimRouterConfig& config, SimRouterState& state, SimLog& log,
                     SimRouterHooks& hooks);

    void logCommand(const QByteArray& line) override;
    QString greeting() const override;
    UserAnswer user(const QByteArray& name) override;
    bool password(const QByteArray& user, const QByteArray& password) override;
    bool offersFeat() const override { return m_config.feat; }
    bool retrieve(const QByteArray& name, QByteArray& content, FtpdReply& refusal) override;
    std::unique_ptr<FtpdUpload> store(const QByteArray& name, FtpdReply& refusal) override;
    QList<FtpdListItem> list() override;
    FtpdTransferFaults transferFaults() const override;

    bool singleImage() const { return SimModels::isSingleImage(m_config.model); }

  private:
    bool storeRefused(const QByteArray& name) const;

    const SimRouterConfig& m_config;
    SimRouterState& m_state;
    SimLog& m_log;
    SimRouterHooks& m_hooks;
    QString m_who;
};
