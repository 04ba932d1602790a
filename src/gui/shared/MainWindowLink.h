#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <memory>

// What the other windows (the router list, its bulk upgrade and password change, the record editor)
// need of the main window. The main window implements it and start-up hands it to each of them, so
// they reach the main window through this alone. Every call comes on the UI thread.
class MainWindowLink {
  public:
    // The operation log. Line breaks and tabs in what is added stay; other control characters show as
    // visible escapes.
    virtual void addLogLine(const QString& line) = 0;
    virtual void clearLog() = 0;
    virtual void scrollLogDown() = 0;
    // Brings the main window to the front with its log showing (a run that reports there starts).
    virtual void showLogInFront() = 0;
    // Before a run replaces the log: asks whether to go on when it holds edits not yet written. True
    // when there is nothing to lose or the operator said Yes.
    virtual bool confirmReplacingEdits() = 0;

    // The progress bar, in bytes.
    virtual void setProgressMaximum(qint64 totalBytes) = 0;
    virtual void setProgressPosition(qint64 bytesSoFar) = 0;
    virtual void resetProgress() = 0;

    // The program's beep, which the main window's observers (tests) hear too.
    virtual void beep() = 0;

    // The current directory at start; the record store lies in startDir() + "/DB".
    virtual QString startDir() const = 0;
    // The stored-password cipher's pass phrase from the settings. Throws RudoError.
    virtual QByteArray recordPassPhrase() = 0;

    // The router in hand, as a record saves it.
    struct RouterConnection {
        QString address;  // IP
        QString login;    // login
        QString password; // Enable_pass, plain
        QString model;    // CurrentModel
    };
    virtual RouterConnection routerConnection() const = 0;
    // Makes the router of the record at recordPath the one in hand (its plain password), with the
    // firmware page in front and the focus on the main window.
    virtual void openRouter(const QString& address, const QString& loginName, const QString& password,
                            const QString& modelKey, const QString& recordPath) = 0;

    // Writes to routers have been recorded in the configuration history: its page reads it again.
    virtual void historyChanged() = 0;

    // Where the main window stands on the screen, its frame included (a window opened over it is
    // centred there).
    virtual QRect windowFrame() const = 0;

  protected:
    MainWindowLink() = default;
    ~MainWindowLink() = default;
    MainWindowLink(const MainWindowLink&) = delete;
    MainWindowLink& operator=(const MainWindowLink&) = delete;
    // The implementing window calls this first in its destructor, while it is still whole: from then
    // on every MainWindowRef to it is empty.
    void unlink() { m_self.reset(); }

  private:
    friend class MainWindowRef;
    std::shared_ptr<MainWindowLink*> m_self = std::make_shared<MainWindowLink*>(this);
};

// A window's hold on the main window's link: empty until start-up hands one over, and empty again
// once the main window has started to go (at shut-down, and in tests, the other windows may outlive
// it, and what they report then is dropped).
class MainWindowRef {
  public:
    MainWindowRef() = default;
    MainWindowRef(MainWindowLink* link) : m_link(link ? link->m_self : nullptr) {}

    MainWindowLink* get() const {
        const auto self = m_link.lock();
        return self ? *self : nullptr;
    }
    MainWindowLink* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

  private:
    std::weak_ptr<MainWindowLink*> m_link;
};
