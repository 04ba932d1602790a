#pragma once

#include "gui/firmware/MakerPage.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class DialogService;
class FtpConnection;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class BackgroundJob;
class JobReporter;

// The main window's page "ファームダウンロード": the models and versions on the maker's firmware site,
// and the firmware jobs that download a version to the PC or write it to the router in hand.
//
// The page's connection stays open between clicks. Its work (connecting, listing, through the
// maker-site client) runs on a thread of its own, one piece at a time; the window never waits on the
// network. The firmware jobs run beside it, any number at once, each on a runner of its own.
//
// The page knows the window only through what it is given at construction.
class MakerSitePage : public QWidget {
    Q_OBJECT
  public:
    using Window = MakerPage::Window;

    // `dialogs`: the message boxes, folder choice and questions, shown over the window the page sits in.
    MakerSitePage(Window window, DialogService& dialogs, QWidget* parent = nullptr);
    ~MakerSitePage() override;

    // The page's controls, by the names the main window gives them.
    QPushButton* Morvek_connect = nullptr;    // "FTPサイトに接続"
    QComboBox* model = nullptr;               // the site's models, newest first
    QComboBox* Version_select = nullptr;      // the chosen model's versions, newest first
    QPushButton* Morvek_Firm_get = nullptr;   // "PCにダウンロード"
    QPushButton* PutFTP_A = nullptr;          // download, then write SIDE-A of the router in hand
    QPushButton* PutFTP_B = nullptr;          // ... SIDE-B
    QPushButton* PutFTP_AB = nullptr;         // ... both sides
    QPushButton* Morvek_disconnect = nullptr; // "切断"
    QCheckBox* Passive = nullptr;             // the listings' data connections
    QCheckBox* Support = nullptr;             // also the models outside the supported set
    QLabel* SIDEA_VER = nullptr;              // the router's side versions, as the window shows them
    QLabel* SIDEB_VER = nullptr;

    // The maker-site connection: one client for the whole run, kept open between clicks.
    std::shared_ptr<FtpConnection> IdFTP2;

    // True while the page's work holds the connection (connecting, listing).
    bool siteBusy() const;
    // Firmware jobs started from the page that have not ended yet.
    int jobsRunning() const;
    // Job threads of the page's firmware jobs, program-wide, that have not finished with their job yet.
    static int jobThreadsRunning();
    // A recorded write whose image is going to the router right now (see MakerPage::Jobs).
    std::optional<MakerPage::Jobs::Upload> uploadInProgress() const;

    // For closing the window: ends the page's work and its jobs (each aborted, waited for a bounded
    // time); nothing more is shown.
    void shutDown();

    // The operator's actions on the page, as its controls trigger them.
    void connectToSite();    // Morvek_connect
    void modelChosen();      // model
    void versionChosen();    // Version_select
    void connectionClosed(); // the connection is gone: only connecting and the options remain
    void disconnectFromSite();
    void passiveToggled();
    void supportToggled();
    void downloadToPc();   // Morvek_Firm_get
    void writeSideA();     // PutFTP_A
    void writeSideB();     // PutFTP_B
    void writeBothSides(); // PutFTP_AB
    // Selects the model `key` names (without regard to letter case; none when the list lacks it) and
    // runs modelChosen.
    void selectModel(const QString& key);
    // Aborts every firmware job still running; each ends (Failed) and reports as usual.
    void abortJobs();

  Q_SIGNALS:
    // The page's work on the maker's site has ended and its result is shown (after any error box).
    void siteWorkFinished(bool ok);
    // A firmware job started from the page has ended (mode 1-4).
    void firmwareJobFinished(int mode, TransferOutcome outcome);
    // A firmware job has started or ended: jobsRunning() may differ.
    void jobsChanged();

  private:
    struct Listing;
    // Runs `work` on the maker-site connection off the UI thread, then `done` on the UI thread. While
    // other work holds the connection, the newest request waits and runs after it.
    void runWork(std::function<void(FtpConnection& ftp, Listing& out, JobReporter& reporter)> work,
                 std::function<void(const Listing& result)> done);
    void fillModelList(const QStringList& names);
    void showNoModelChosen();
    static void showListState(QComboBox* box, bool normal);
    void startFirmwareJob(int mode, const QString& localDir, const QString& remoteDir);

    Window m_window;
    DialogService& m_dialogs;
    QPointer<BackgroundJob> m_work;
    std::function<void()> m_pending;
    bool m_open = false;     // the page's connection is open, as far as the page knows
    bool m_stopping = false; // the operator disconnected while work ran: no error box for it
    bool m_passive = false;  // data connections of the page's listings
    std::unique_ptr<MakerPage::Jobs> m_jobs;
};
