#pragma once

// One run of the rudoctl program for the command-line tests: what it printed and how it ended.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>

struct CliRun {
    int exitCode = -1; // -1 when it crashed
    QString out;
    QString err;
    QByteArray rawOut; // stdout as bytes
};

// The test process's environment with RUDODOVU_CONFIG naming `configPath`.
inline QProcessEnvironment rudoctlEnvironment(const QString& configPath) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUDODOVU_CONFIG"), configPath);
    return env;
}

// Runs rudoctl with `args` in `env` (and `workingDirectory` unless empty); expects it to end within
// timeoutMs. With `input`, that is all of its standard input.
inline CliRun runRudoctl(const QStringList& args, const QProcessEnvironment& env, int timeoutMs = 30000,
                         const QString& workingDirectory = {},
                         const std::optional<QByteArray>& input = std::nullopt) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty())
        p.setWorkingDirectory(workingDirectory);
    p.start(QStringLiteral(RUDO_BINARY_DIR "/src/cli/rudoctl"), args);
    if (input) {
        p.write(*input);
        p.closeWriteChannel();
    }
    EXPECT_TRUE(p.waitForFinished(timeoutMs)) << "rudoctl " << args.join(' ').toStdString();
    CliRun r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.rawOut = p.readAllStandardOutput();
    r.out = QString::fromUtf8(r.rawOut);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
