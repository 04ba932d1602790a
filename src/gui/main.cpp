#include "core/Error.h"
#include "gui/inventory/TForm2.h"
#include "gui/inventory/TForm3.h"
#include "gui/main/CommandLine.h"
#include "gui/main/TForm1.h"
#include "gui/shared/AppStyle.h"
#include "gui/shared/BackgroundJob.h"
#include "gui/shared/DialogService.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int kLastJobsWaitMs = 60000;
}

int main(int argc, char** argv) {
    // A router that resets a connection we are writing to must end in an error box and a record, not
    // in a silent death: sendfile(2) has no MSG_NOSIGNAL, so the signal itself is ignored.
    std::signal(SIGPIPE, SIG_IGN);
    // --help and --version need no display and change nothing: answered before Qt starts.
    if (const std::optional<QString> answer = CommandLine::answerWithoutWindow(argc, argv)) {
        std::fputs(answer->toLocal8Bit().constData(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("RUDODovu"));
    QApplication::setApplicationVersion(QStringLiteral(RUDO_VERSION));
    QApplication::setWindowIcon(AppStyle::windowIcon());
    // Japanese throughout, whatever the system's locale. Without Qt's catalogue the standard buttons
    // stay in English; everything else still works.
    AppStyle::useJapanese();
    QtDialogService dialogs;

    CommandLine commandLine;
    try {
        commandLine = CommandLine::parse(QApplication::arguments().mid(1));
    } catch (const RudoError& e) {
        std::fprintf(stderr, "rudodovu: %s\n%s", e.message().toLocal8Bit().constData(),
                     CommandLine::usage().toLocal8Bit().constData());
        dialogs.error(nullptr, e.message());
        return 1;
    }
    commandLine.useSettingsFile();

    // Created in this order and kept for the whole run; only the main window opens at start. The other
    // windows reach the main window through its link alone.
    TForm1 form1(dialogs, commandLine.positional);
    TForm2 form2(dialogs);
    TForm3 form3(dialogs);
    form1.attachDeviceWindow(form2);
    form3.setMainWindow(&form1);
    form1.show();
    const int status = QApplication::exec();
    // Closing the window aborted the operation on the main router connection; a reboot still waiting
    // for its router's last reply is let finish, within a bound. Should one still run after that, the
    // program ends without tearing down what that thread may still use.
    // The inventory's jobs run as BackgroundJobs too: one may still be waiting for a record's lock.
    if (!BackgroundJob::waitForAllThreads(kLastJobsWaitMs))
        std::_Exit(status);
    return status;
}
