#pragma once

// What the main window's router operation files share: the names and texts they all tell, and the
// firmware write's work. Private to TForm1's operation files.

#include "gui/main/RouterRequest.h"
#include "gui/shared/BackgroundJob.h"

#include <QLocale>
#include <QString>

namespace TForm1OperationTexts {

using RouterOps::sideLetter;

// The key of an address in the window's memory of the routers' sides.
inline QString hostKey(const QString& host) {
    return host.trimmed().toLower();
}
inline QString byteCount(qint64 n) {
    return QLocale(QLocale::Japanese, QLocale::Japan).toString(n);
}

// The Japanese line that names the failed operation and the address, above the error's own text.
inline QString failureContext(const RouterRequest& r) {
    const QString& host = r.target.host;
    using Kind = RouterRequest::Kind;
    switch (r.kind) {
    case Kind::FirmInfo:
        return QStringLiteral("FIRMINFOの読み込みに失敗しました (%1)").arg(host);
    case Kind::ConfInfo:
        return QStringLiteral("CONFINFOの読み込みに失敗しました (%1)").arg(host);
    case Kind::GetConfig:
        return QStringLiteral("%1の読み込みに失敗しました (%2)").arg(RouterOps::configFileName(r.side), host);
    case Kind::PutConfig:
        return QStringLiteral("%1への書き込みに失敗しました (%2)")
            .arg(RouterOps::configFileName(r.side), host);
    case Kind::PutFirmware:
        return QStringLiteral("%1への書き込みに失敗しました (%2)")
            .arg(RouterOps::firmwareFileName(r.side), host);
    case Kind::Reboot:
        return QStringLiteral("再起動に失敗しました (%1)").arg(host);
    case Kind::Disconnect:
        break;
    }
    return QStringLiteral("切断に失敗しました (%1)").arg(host);
}

// The line of a firmware upload that broke off, with how far it got.
inline QString brokenOffLine(const FirmwareWriteResult& w) {
    if (w.total < 0)
        return QStringLiteral("転送が中断されました（%1 バイト送信）。").arg(byteCount(w.sent));
    return QStringLiteral("転送が中断されました（%1 / %2 バイト送信）。")
        .arg(byteCount(w.sent), byteCount(w.total));
}

// The question before the window closes while a firmware image goes to a router: breaking the write
// off leaves the side half-written. `host` and `side` name the write; `routers` is how many routers are
// being written at once (the router list's bulk upgrade writes several), `host` being one of them.
inline QString closeDuringWriteQuestion(const QString& host, const QString& side, int routers = 1) {
    if (routers <= 1)
        return QStringLiteral(
                   "%1 の %2 にファームウェアを書き込んでいます。\n"
                   "中断して終了すると、%2 のファームは書きかけのまま残り、正常に使用できなくなります。\n"
                   "書き込みを中断して終了しますか？")
            .arg(host, side);
    return QStringLiteral("%1 の %2 など、%3台のルーターにファームウェアを書き込んでいます。\n"
                          "中断して終了すると、書き込み中の面のファームは書きかけのまま残り、正常に使用で"
                          "きなくなります。\n"
                          "書き込みを中断して終了しますか？")
        .arg(host, side, QString::number(routers));
}

// The firmware write's work on the job's thread (TForm1Writes.cpp). `upload` (when given) receives how
// the upload ended, also when the work then fails.
void writeFirmware(FtpConnection& ftp, const RouterTarget& target, RouterSide side, const QString& path,
                   JobReporter& r, FirmwareWriteResult* upload = nullptr);

} // namespace TForm1OperationTexts
