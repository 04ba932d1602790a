#pragma once

#include "core/firmware/FirmwareTransfer.h" // Maker's firmware page
#include "gui/main/RouterRequest.h"
#include "gui/shared/MainWindowLink.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class DialogService;
namespace OperationErrorText {
struct Stage;
}
// Inventory page
class InventoryPage;
class TForm2;
class FtpConnection;
class BackgroundJob;
struct FirmwareWriteResult;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget; // History page
class HistoryPage;
// Maker's firmware page
class MakerSitePage;
namespace WriteRecord {
struct Place;
}
// End of the maker's firmware page's block

// The main window: one router at a time (address, login name, privileged password), the router
// operations, the maker's firmware page, the inventory page and the operation log. The other windows
// reach it through its MainWindowLink.
class TForm1 : public QWidget, public MainWindowLink {
    Q_OBJECT
  public:
    // `args`: the positional command-line arguments (address, stored password text, model key, login
    // name; any may be missing). Reads the cipher's pass phrase from the settings.
    TForm1(DialogService& dialogs, const QStringList& args, QWidget* parent = nullptr);
    ~TForm1() override;

    DialogService& dialogs() const { return m_dialogs; }
    // Positional command-line argument n (1-based), empty when absent. Argument 3 preselects a model
    // after connecting to the maker's site.
    QString commandLineArg(int n) const {
        return n >= 1 && n <= m_args.size() ? m_args.at(n - 1) : QString();
    }

    // State fields.
    QString StartDir;     // current directory at start; the record store lies in StartDir + "/DB"
    QString CurrentModel; // model key of the router in hand
    QString DownloadDir;  // folder chosen for firmware downloads from the maker's site

    // True when both IP and Enable_pass hold text; otherwise tells the operator about the first
    // missing one (message box, red field, beep) and returns false.
    bool checkIPPASS();

    // The operation log (Memo1). Control characters in what is added or loaded show as visible
    // escapes; line breaks and tabs stay.
    void clearLog() override;
    void addLogLine(const QString& line) override; // appends and repaints at once
    void loadLog(const QString& text);             // replaces every line; CR LF and CR count as line ends
    void scrollLogDown() override;                 // one line, then repaint (long runs of workers)
    QString logText() const;                       // lines joined by "\n", exactly as shown
    QString logLine(int n) const;                  // line n (0-based), empty when absent
    void showDisplayPage();                        // makes "表示" the active page of PageControl2
    // True when the operator has edited the log since the program last loaded, cleared or wrote it.
    bool logHoldsUnwrittenEdits() const;
    // Before an operation replaces the log: when it holds unwritten edits, asks whether to go on
    // (warning, No by default). True when there is nothing to lose or the operator said Yes.
    bool confirmReplacingEdits() override;
    // The model key of the router in hand as far as it is known: its record's (connect/MODEL, read
    // now) while IP holds the address the record was opened with, else command-line argument 3 while
    // IP holds argument 1; empty otherwise.
    QString routerModel() const;
    // Before writing an image for `imageModel` to `sides` ("SIDE-A", "SIDE-A/B", ...) of the router in
    // hand: when both models are known and differ, asks whether to write it all the same (warning, No
    // by default). True when there is nothing to ask or the operator said Yes.
    bool confirmImageModel(const QString& imageModel, const QString& sides);

    // ProgressBar1. Totals beyond the bar's int range are scaled down. A transfer smaller than
    // kProgressMinBytes (or of unknown size) does not move the bar: it is over before it could say
    // anything.
    static constexpr qint64 kProgressMinBytes = 64 * 1024;
    void setProgressMaximum(qint64 totalBytes) override;
    void setProgressPosition(qint64 bytesSoFar) override;
    void resetProgress() override;

    // The standard error box: stop icon, the application title, the error's own text (control
    // characters shown as escapes).
    void showError(const QString& message);
    // The same, the error's own text preceded by a Japanese line naming what failed and where.
    void showFailure(const QString& context, const QString& error);
    // The system beep; beepSounded() tells observers (tests) that it sounded.
    void beep() override;

    // The main router connection carries one operation at a time. The running operation holds this
    // flag from its start until its result has been shown; a second one is refused meanwhile.
    bool mainConnectionBusy() const { return m_mainBusy; }
    void setMainConnectionBusy(bool busy) { m_mainBusy = busy; }

    // What the reboot runs on its own connection (RouterOps::reboot unless a test replaces it).
    using RebootRunner =
        std::function<void(FtpConnection& ftp, const RouterTarget& target, const QString& bootFirm,
                           const QString& bootConf, RouterOpObserver& observer)>;
    void setRebootRunner(RebootRunner runner) { m_rebootRunner = std::move(runner); }
    // What reads FIRMINFO before a reboot onto a side not read yet (RouterOps::getFirmInfo unless a
    // test replaces it).
    using FirmInfoReader =
        std::function<QString(FtpConnection& ftp, const RouterTarget& target, RouterOpObserver& observer)>;
    void setFirmInfoReader(FirmInfoReader reader) { m_firmInfoReader = std::move(reader); }

    // Device selection window
    // Opens a router taken from the inventory: the address, login name and (plain) privileged password
    // go into IP, login and Enable_pass (their change handling runs), the model key into CurrentModel;
    // then the firmware page comes to the front and this window takes the focus.
    void openRouter(const QString& address, const QString& loginName, const QString& password,
                    const QString& modelKey);
    // The same, then the record becomes the router in hand's (setRouterRecord).
    void openRouter(const QString& address, const QString& loginName, const QString& password,
                    const QString& modelKey, const QString& recordPath) override;
    // The connection as the device selection window saves it into a record.
    RouterConnection routerConnection() const override;
    // The stored-password cipher's pass phrase from the settings (a new one is made and noted in the
    // operation log when none is set). Throws RudoError.
    QByteArray recordPassPhrase() override;
    // End of the device selection window's block

    // Controls, by their designer names.
    QLineEdit* IP = nullptr;
    QLineEdit* login = nullptr;
    QLineEdit* Enable_pass = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QWidget* TabSheet5 = nullptr;
    QPushButton* Get_FIRMINFO = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QPushButton* PUT_FIRM_A = nullptr;
    QPushButton* PUT_FIRM_B = nullptr;
    QPushButton* GET_CONFINFO = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QPushButton* GET_CFG_A = nullptr;
    QPushButton* GET_CFG_B = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QPushButton* PUT_CFG_A = nullptr;
    QPushButton* PUT_CFG_B = nullptr;
    QComboBox* boot_firm = nullptr;
    QComboBox* boot_conf = nullptr;
    QPushButton* REBOOT = nullptr;
    QPushButton* CONFINFO = nullptr;
    QPushButton* FIRMINFO = nullptr;
    QPushButton* DISCON = nullptr;
    QPushButton* CreateShortcut = nullptr;
    QTabWidget* PageControl2 = nullptr;
    QWidget* TabSheet3 = nullptr;
    QWidget* TabSheet4 = nullptr;
    QWidget* TabSheet6 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QLabel* SIDEA_VER = nullptr;
    QLabel* SIDEB_VER = nullptr;
    QPushButton* Morvek_connect = nullptr;
    QComboBox* model = nullptr;
    QComboBox* Version_select = nullptr;
    QPushButton* Morvek_Firm_get = nullptr;
    QPushButton* PutFTP_A = nullptr;
    QPushButton* PutFTP_B = nullptr;
    QPushButton* PutFTP_AB = nullptr;
    QPushButton* Morvek_disconnect = nullptr;
    QCheckBox* Passive = nullptr;
    QCheckBox* Support = nullptr;
    QPushButton* cvs_export = nullptr;
    QPushButton* cvs_inport = nullptr;
    QCheckBox* delete_DB = nullptr;
    QLineEdit* LabeledEdit1 = nullptr;
    QLineEdit* LabeledEdit2 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    // Beside the progress bar: aborts whatever runs (the operation on the main router connection, the
    // firmware jobs started from the maker's page, the router list's bulk upgrade); enabled exactly
    // while one of them runs.
    QPushButton* Abort_Job = nullptr;
    QTimer* Timer1 = nullptr;

    // The main router connection: one client for the whole run, used by one operation at a time on
    // that operation's worker thread. Its transfer type carries over from one operation to the next.
    std::shared_ptr<FtpConnection> IdFTP1;

  public Q_SLOTS:
    void IPChange();
    void Enable_passChange();

    void Get_FIRMINFOClick();
    void GET_CONFINFOClick();
    void GET_CFG_AClick();
    void GET_CFG_BClick();
    void PUT_CFG_AClick();
    void PUT_CFG_BClick();
    void PUT_FIRM_AClick();
    void PUT_FIRM_BClick();
    void REBOOTClick();
    void Timer1Timer();
    void DISCONClick();
    void CreateShortcutClick();

  Q_SIGNALS:
    // Emitted for every router operation that passed its checks and questions, just before it runs.
    void routerOperationRequested(const RouterRequest& request);
    // A router operation has ended and shown its result (after any message and error box).
    void routerOperationFinished(const RouterRequest& request, bool ok);
    void beepSounded();

  protected:
    // During a firmware upload the operator is asked first (aborting leaves the side unusable); then
    // an operation running on the main router connection is aborted, so the program can end at once.
    void closeEvent(QCloseEvent* event) override;

  private:
    // The rest of what the other windows need of this one.
    QString startDir() const override { return StartDir; }
    void showLogInFront() override;
    void historyChanged() override;
    QRect windowFrame() const override { return frameGeometry(); }

    void buildControls();
    QWidget* buildLeftColumn();
    void buildMakerPage();
    void buildInventoryPage();
    void setKeyboardOrder();
    void FormCreate();

    // Refuses with a message while an operation holds the main router connection.
    bool mainConnectionFree();
    RouterRequest request(RouterRequest::Kind kind, RouterSide side = RouterSide::A) const;
    void getConfig(RouterSide side);
    void putConfig(RouterSide side);
    void putFirmware(RouterSide side);
    void runRouterOperation(const RouterRequest& request);
    void startMainOperation(const RouterRequest& request, const RouterTarget& target);
    void startReboot(const RouterRequest& request, const RouterTarget& target, const FtpTimeouts& timeouts);
    void connectReadNotices(BackgroundJob* job, const RouterRequest& request);
    void connectFirmwareWriteNotices(BackgroundJob* job, const RouterRequest& request);
    void firmwareWriteEnded(const RouterRequest& request, const FirmwareWriteResult& result);
    void firmInfoFinalSteps();
    void firmwareReReadFinalSteps();
    void abortAllOperations();
    void showOperationFailure(const RouterRequest& request, const QString& error,
                              const OperationErrorText::Stage& stage);
    // "接続中…" and the address at the end of the log while an operation connects; taken out again
    // when its own step starts or it ends.
    void showConnecting(const QString& host);
    void dropConnectingNotice();
    // How far the job's connection got, for the wording of its failure.
    std::shared_ptr<OperationErrorText::Stage> trackStage(BackgroundJob* job);
    // Where a write to `host` goes in the configuration history: the router in hand's record while IP
    // still holds the address it was opened with, else the address alone (see WriteRecord.h).
    WriteRecord::Place writePlace(const QString& host) const;
    // After a write has ended: the log line telling that it could not be recorded (`note`, when not
    // empty), and the history page read again, as it may show the router written.
    void writeRecorded(const QString& note);

    // Where the log's text came from, for the configuration write's question.
    enum class LogSource { Nothing, Config, Report, Message };
    void setLogSource(LogSource source, const RouterRequest& from = {});
    QString putConfigQuestion(const RouterRequest& request) const;
    void logEditedByOperator();

    // What the last FIRMINFO read from an address said about each side (or that a firmware upload to
    // the side broke off since), so a reboot onto a broken side is questioned first.
    void rememberFirmInfo(const QString& host, const QString& report);
    bool confirmBootSide(const RouterRequest& request);
    void readSidesBeforeReboot(const RouterRequest& request);
    bool m_rebootCheck = false; // the FIRMINFO read before a reboot is running

    DialogService& m_dialogs;
    QStringList m_args;
    bool m_mainBusy = false;
    QPointer<BackgroundJob> m_mainJob;
    bool m_closed = false; // the operator closed the window: failures of aborted work are not shown
    int m_progressShift = 0;
    bool m_progressShown = false;
    RebootRunner m_rebootRunner;
    FirmInfoReader m_firmInfoReader;

    // The firmware upload in progress on the main connection (closing the window asks first).
    bool m_firmwareUploading = false;
    RouterRequest m_firmwareUpload;

    struct LogState {
        LogSource source = LogSource::Nothing;
        QString reportName; // Report: "FIRMINFO" / "CONFINFO"
        QString host;       // Config: where it was read
        RouterSide side = RouterSide::A;
        QString raw;          // Config: the text as read, control characters unescaped
        QString shown;        // Config: the text as the log showed it after loading
        bool escaped = false; // Config: control characters of `raw` show as escapes in `shown`
        bool edited = false;
    };
    LogState m_log;
    bool m_changingLog = false; // the program, not the operator, is changing the log
    QString m_connectNotice;    // the "接続中…" line at the end of the log; empty when none

    struct SideState {
        bool broken = false;
        bool unlisted = false; // FIRMINFO had no line for the side
        QString why;           // the FIRMINFO line, or the broken-off upload
    };
    QHash<QString, std::array<SideState, 2>> m_sideStates; // by address, lower case

    // Inventory page (gui/inventory/InventoryPage; the window's side in TForm1Inventory.cpp). Its
    // controls are TabSheet6, cvs_export, cvs_inport, delete_DB, LabeledEdit1 and LabeledEdit2 above.
  public:
    // The record store folder: StartDir + "/DB".
    QString recordStoreFolder() const;
    // Asks every running job of the page to stop; each reports aborted and writes nothing more.
    void abortInventoryJobs();
    // At start-up: the device selection window reports to this window; it opens with the router list
    // page, the import and the removal of the store reach its list, and its bulk upgrade is consulted
    // before the program closes.
    void attachDeviceWindow(TForm2& form2);

  public Q_SLOTS:
    void PageControl2Change();
    void cvs_exportClick();
    void cvs_inportClick();

  Q_SIGNALS:
    // The record store changed as a whole (moved to the trash, or an import has ended): the device
    // selection window reloads the list of its shown folder.
    void recordStoreChanged();
    // An import has written this record (a line that only made its folder is not told).
    void recordImported(const QString& recordPath);

  private:
    void connectInventoryPage();
    InventoryPage* m_inventoryPage = nullptr;
    QPointer<TForm2> m_deviceWindow;
    // End of the inventory page's block

    // Maker's firmware page (gui/firmware/MakerSitePage; the window's side in TForm1Maker.cpp). Its
    // controls are TabSheet4, Morvek_connect, model, Version_select, Morvek_Firm_get, PutFTP_A/B/AB,
    // Morvek_disconnect, Passive, Support, SIDEA_VER and SIDEB_VER above; Abort_Job is the window's.
  public:
    // The maker-site connection: one client for the whole run, kept open between clicks, used by the
    // page's work on a thread of its own, one piece of work at a time.
    std::shared_ptr<FtpConnection> IdFTP2;
    // True while the page's work holds the connection (connecting, listing).
    bool makerSiteBusy() const;
    // Firmware jobs started from the page that have not ended yet.
    int makerJobsRunning() const;

  public Q_SLOTS:
    void Morvek_connectClick();
    void modelChange();
    void Version_selectChange();
    void Ftp2Disc();
    void Morvek_disconnectClick();
    void PassiveClick();
    void SupportClick();
    void Morvek_Firm_getClick();
    void PutFTP_AClick();
    void PutFTP_BClick();
    void PutFTP_ABClick();
    void Abort_JobClick();
    // Enables 中止 exactly while something it aborts runs.
    void updateAbortJob();

  Q_SIGNALS:
    // The page's work on the maker's site has ended and its result is shown (after any error box).
    void makerSiteWorkFinished(bool ok);
    // A firmware job started from the page has ended (mode 1-4).
    void firmwareJobFinished(int mode, TransferOutcome outcome);

  private:
    void connectMakerPage();
    void shutDownMakerPage();
    MakerSitePage* m_makerPage = nullptr;
    // End of the maker's firmware page's block

    // History page (gui/history/HistoryPage; the window's side in TForm1History.cpp)
  public:
    QWidget* TabSheet7 = nullptr;          // "履歴", the page itself
    QLabel* HistoryRouter = nullptr;       // whose history the page shows, or why it shows none
    QTreeWidget* HistoryList = nullptr;    // the router's versions, newest first: date, message
    QPlainTextEdit* HistoryDiff = nullptr; // the chosen version against the one before it
    QComboBox* HistorySide = nullptr;      // the side file HistoryLoad takes
    QPushButton* HistoryLoad = nullptr;    // "この版を読み込む"
    // The record of the router in hand, set when the router list opens one. The page shows its history
    // while IP holds the address the record was opened with.
    void setRouterRecord(const QString& recordPath);
    QString routerRecord() const { return m_routerRecord; }

  public Q_SLOTS:
    // Reads the history again when the page is showing (otherwise it is read when shown).
    void refreshHistory();
    void HistoryLoadClick();

  Q_SIGNALS:
    // The page has shown a read of the history: the list of versions, or a version's diff.
    void historyShown();

  private:
    void buildHistoryPage();
    void connectHistoryPage();
    // A version's configuration from the page into the log, remembered as a configuration read is.
    void loadHistoryVersion(const QString& text, const QString& origin, RouterSide side);
    HistoryPage* m_historyPage = nullptr;
    QString m_routerRecord;
    QString m_routerRecordAddress; // IP when the record was opened
    // End of the history page's block
};

// The program-wide reference to the main window (null when none exists).
extern TForm1* Form1;
