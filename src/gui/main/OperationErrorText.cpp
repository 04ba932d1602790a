#include "gui/main/OperationErrorText.h"

#include <QRegularExpression>

namespace OperationErrorText {

namespace {

bool has(const QString& text, const char* words) {
    return text.contains(QLatin1String(words), Qt::CaseInsensitive);
}

// "within 10 s", "for 30 s": the seconds an error names, or an empty text.
QString secondsIn(const QString& error) {
    // The unit must stand as a whole word: "within 10 s" gives "10" and "for 2.5 s" gives "2.5",
    // but "for 10 seconds" gives nothing.
    static const QRegularExpression seconds(QStringLiteral("(?:within|for) ([0-9]+(?:\\.[0-9]+)?) s\\b"));
    const QRegularExpressionMatch m = seconds.match(error);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString withSeconds(const QString& text, const QString& seconds) {
    return seconds.isEmpty() ? text : text + QStringLiteral("（%1 秒）").arg(seconds);
}

} // namespace

QString sentence(const QString& error, const Stage& stage) {
    const QString seconds = secondsIn(error);
    // The operator's 切断, or the window closing: the layer says only "Aborted".
    if (error == QLatin1String("Aborted") || error.endsWith(QLatin1String(": Aborted")))
        return QStringLiteral("操作が中断されました");
    // A bare "timed out" means a failed connection only while none was made; later in the
    // operation it falls through to the tests below.
    if (has(error, "Could not connect to") || (!stage.connected && has(error, "timed out")) ||
        error.contains(QStringLiteral("接続がタイムアウト")))
        return withSeconds(QStringLiteral("接続がタイムアウトしました"), seconds);
    if (has(error, "Connection refused") || error.contains(QStringLiteral("接続が拒否")))
        return QStringLiteral("接続できませんでした");
    if (has(error, "No route to host") || has(error, "unreachable") ||
        error.contains(QStringLiteral("到達できません")))
        return QStringLiteral("装置に到達できませんでした");
    if (has(error, "resolve"))
        return withSeconds(QStringLiteral("アドレスを名前解決できませんでした"), seconds);
    if (has(error, "No reply from the server"))
        return withSeconds(QStringLiteral("装置から応答がありませんでした"), seconds);
    if (has(error, "took no command"))
        return withSeconds(QStringLiteral("装置がコマンドを受け付けませんでした"), seconds);
    if (has(error, "No data arrived"))
        return withSeconds(QStringLiteral("データが届かなくなりました"), seconds);
    if (has(error, "did not open the data connection") || has(error, "did not close the data connection"))
        return withSeconds(QStringLiteral("データ接続がタイムアウトしました"), seconds);
    if (has(error, "lowest transfer rate"))
        return QStringLiteral("転送が遅すぎるため中断しました");
    if (has(error, "broken off") || has(error, "ended the transfer without"))
        return QStringLiteral("転送が途中で切れました");
    if (has(error, "remote host closed") || has(error, "closed by") || has(error, "reset by peer") ||
        has(error, "Broken pipe") || error.contains(QStringLiteral("接続を閉じました")))
        return QStringLiteral("装置が接続を閉じました");
    if (has(error, "Cannot open the firmware file"))
        return QStringLiteral("ファームのファイルを開けませんでした");
    if (has(error, "U+001A") || has(error, "line breaks") || has(error, "CP932"))
        return QStringLiteral("装置に送れない文字が含まれています");
    if (error == QLatin1String("Not connected"))
        return QStringLiteral("装置に接続されていません");
    // The code must open the text or follow ": ", so the same digits elsewhere in a message do not
    // match. This test comes before the login stage, which would otherwise claim these replies as
    // a refused login.
    static const QRegularExpression transferAborted(QStringLiteral("(^|: )4(26|50|51)\\b"));
    if (transferAborted.match(error).hasMatch())
        return QStringLiteral("装置が転送を中断しました");
    static const QRegularExpression loginRefused(QStringLiteral("(^|: )530\\b"));
    // A reply the router gave before accepting the login: the login name or password was refused.
    if ((stage.connected && !stage.loggedIn) || loginRefused.match(error).hasMatch())
        return QStringLiteral("ログインできませんでした");
    static const QRegularExpression reply(QStringLiteral("(^|: )[1-6][0-9][0-9]\\b"));
    // After a login, whatever text got this far counts as a refusal by the router; the reply code
    // matters only when the stage says nothing.
    if (stage.loggedIn || reply.match(error).hasMatch())
        return QStringLiteral("装置が要求を受け付けませんでした");
    return QStringLiteral("エラーが発生しました");
}

// An empty error yields the sentence alone, without empty parentheses.
QString describe(const QString& error, const Stage& stage) {
    const QString text = sentence(error, stage);
    return error.isEmpty() ? text : text + QStringLiteral("（") + error + QStringLiteral("）");
}

} // namespace OperationErrorText
