#pragma once

#include "core/router/RouterOperations.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// The main window's page "履歴": the configuration history of the router in hand (the record the
// router list opened), its versions, what each changed, and a version's configuration handed to the
// window for its operation log, from where the configuration write buttons write it with their usual
// question. The history is read off the UI thread; a read that a newer one overtook shows nothing.
//
// The page knows the window only through what it is given at construction.
class HistoryPage : public QWidget {
    Q_OBJECT
  public:
    struct Window {
        // The record of the router in hand while the window's address still belongs to it; empty
        // when there is none.
        std::function<QString()> routerRecord;
        // The folder the program started in (the history lies there unless the settings name
        // another), and the record store folder in it.
        std::function<QString()> startDir;
        std::function<QString()> recordStore;
        // A message box over the window.
        std::function<void(const QString& text)> message;
        // Puts `text`, a version's configuration for `side`, into the operation log as a
        // configuration read from `origin` would be; the window may refuse (it says why).
        std::function<void(const QString& text, const QString& origin, RouterSide side)> loadIntoLog;
    };

    explicit HistoryPage(Window window, QWidget* parent = nullptr);
    ~HistoryPage() override;

    // The page's controls, by the names the main window gives them.
    QLabel* HistoryRouter = nullptr;       // whose history the page shows, or why it shows none
    QTreeWidget* HistoryList = nullptr;    // the router's versions, newest first: date, message
    QPlainTextEdit* HistoryDiff = nullptr; // the chosen version against the one before it
    QComboBox* HistorySide = nullptr;      // the side file HistoryLoad takes
    QPushButton* HistoryLoad = nullptr;    // "この版を読み込む"

    // Reads the router's history now; what an earlier read still delivers is dropped.
    void refresh();
    // Hands the chosen version's side file to the window (HistoryLoad's click).
    void loadChosenVersion();

    // What the list says of a version: the commit `message` (a backup run's, a write's record, the
    // configuration kept before a write, a fleet run's) in the window's words, read from its trailer
    // lines and, for a run of several routers, from the line of the router at `routerPath`. A message
    // of another kind (a commit made by hand) shows its first line.
    static QString shownSubject(const QString& message, const QString& routerPath);

  Q_SIGNALS:
    // The page has shown a read of the history: the list of versions, or a version's diff.
    void shown();

  private:
    void showVersion();
    void showDiffText(const QString& diff);

    Window m_window;
    quint64 m_generation = 0;        // reads of the list
    quint64 m_versionGeneration = 0; // reads of a version
    QString m_repo;                  // what the list was read from
    QString m_routerPath;            // the router's folder in it
    struct Version {
        QString id;
        QString label;                    // its date, as the list shows it
        QHash<QString, QByteArray> files; // side file name -> bytes, for the sides it holds
    };
    Version m_version; // the chosen version once read; id empty until then
};
