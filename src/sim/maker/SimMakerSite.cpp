/*
 * Serves a folder to FTP clients and can also fill such a folder with generated firmware images.
 * start() checks the address and the folder, then listens; onNewConnection() gives each
 * FtpdSession a MakerService of its own to answer the client's commands. Names sent by a client
 * pass through normalise(), which works on the text alone, and then inside(), which compares the
 * real path on disk with the root. The services share the site's options and log by reference,
 * while the login state and working directory belong to one connection. generateTree() and
 * imageBytes() are static and need no running site.
 */
#include "sim/maker/SimMakerSite.h"

#include "core/Error.h"
#include "sim/router/SimRouterConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <memory>

namespace {

// retrieve() loads the whole file into memory, so this bounds what one transfer can take. A file
// of exactly this size is still served.
constexpr qint64 kMaxServedBytes = 512LL * 1024 * 1024;

// One connection's view of the site.
class MakerService : public FtpdService {
  public:
    // The root is made canonical here, once per connection, because inside() compares it as a text
    // prefix with canonical paths.
    MakerService(const SimMakerOptions& options, SimLog& log, QString who)
        : m_options(options), m_log(log), m_who(std::move(who)), m_root(QDir(options.root).canonicalPath()) {}

    void logCommand(const QByteArray& line) override { m_log.command(m_who, line); }
    QString greeting() const override { return QStringLiteral("KORVAnet firmware site ready."); }
    UserAnswer user(const QByteArray& name) override {
        // The name is judged here but the client learns the result only in password(), since every
        // name is asked for a password. A second USER replaces the earlier result. The comparison
        // is case-sensitive.
        m_anonymous = name == "anonymous" || name == "ftp";
        return UserAnswer::NeedPassword;
    }
    bool password(const QByteArray&, const QByteArray&) override { return m_anonymous; }
    bool offersFeat() const override { return true; }

    bool retrieve(const QByteArray& name, QByteArray& content, FtpdReply& refusal) override {
        const QString path = resolve(name);
        QFile f(path);
        // The order matters: an empty path means resolve() refused the name, and isFile() rules
        // out folders before anything is opened. All these cases give the same reply.
        if (path.isEmpty() || !QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
            refusal = {550, QStringLiteral("%1: No such file.").arg(SimLog::printable(name))};
            return false;
        }
        // Checked before readAll(), so that an oversized file is never read.
        if (f.size() > kMaxServedBytes) {
            refusal = {552, QStringLiteral("%1: too large for the simulator.").arg(SimLog::printable(name))};
            return false;
        }
        content = f.readAll();
        return true;
    }
    std::unique_ptr<FtpdUpload> store(const QByteArray&, FtpdReply& refusal) override {
        refusal = {550, QStringLiteral("Permission denied: the site is read-only.")};
        return nullptr;
    }
    QList<FtpdListItem> list() override {
        QList<FtpdListItem> out;
        const QDir dir(m_root + QString::fromUtf8(m_cwd));
        for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
            // A link whose target lies outside the root is left out of the listing, just as
            // retrieve() and changeDirectory() would refuse it.
            if (!inside(fi.canonicalFilePath()))
                continue;
            out << FtpdListItem{fi.fileName().toUtf8(), fi.isDir() ? 4096 : fi.size(), fi.isDir()};
        }
        return out;
    }
    bool changeDirectory(const QByteArray& dir, FtpdReply& refusal) override {
        const QByteArray target = normalise(dir);
        const QString path = m_root + QString::fromUtf8(target);
        // The root itself normalises to "/", so only a null target means a refused name. m_cwd
        // changes only after every check has passed, so a failed change leaves the client where it
        // was.
        if (target.isNull() || !QFileInfo(path).isDir() || !inside(QFileInfo(path).canonicalFilePath())) {
            refusal = {550, QString()};
            return false;
        }
        m_cwd = target;
        return true;
    }
    QByteArray workingDirectory() const override { return m_cwd; }
    FtpdTransferFaults transferFaults() const override {
        FtpdTransferFaults f;
        f.bytesPerSecond = m_options.bytesPerSecond;
        return f;
    }

  private:
    // The absolute site path of `name` relative to the working directory ("/" for the root), or a null
    // array when it would climb above the root.
    QByteArray normalise(const QByteArray& name) const {
        // With m_cwd "/pub/firm", the name "../x" becomes "/pub/firm/../x" and ends as "/pub/x",
        // while "/../x" finds no part to remove and gives null. An empty name yields the working
        // directory itself.
        const QByteArray full = name.startsWith('/') ? name : m_cwd + (m_cwd.endsWith('/') ? "" : "/") + name;
        QList<QByteArray> parts;
        for (const QByteArray& p : full.split('/')) {
            if (p.isEmpty() || p == ".")
                continue;
            if (p == "..") {
                if (parts.isEmpty())
                    return {};
                parts.removeLast();
                continue;
            }
            // A backslash separates folders on Windows, so a part such as "..\x" would otherwise
            // slip past the split at "/".
            if (p.contains('\0') || p.contains('\\'))
                return {};
            parts << p;
        }
        return "/" + parts.join('/');
    }
    QString resolve(const QByteArray& name) const {
        const QByteArray p = normalise(name);
        if (p.isNull())
            return {};
        const QString path = m_root + QString::fromUtf8(p);
        // canonicalFilePath() follows symbolic links, which normalise() cannot see, and is empty
        // for a missing file, so missing names also come back as a null string.
        return inside(QFileInfo(path).canonicalFilePath()) ? path : QString();
    }
    bool inside(const QString& canonical) const {
        // The added slash keeps out neighbours that share the prefix: with the root "/srv/site",
        // "/srv/site/a" is inside but "/srv/site-old" is not.
        return !canonical.isEmpty() &&
               (canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/')));
    }

    const SimMakerOptions& m_options;
    SimLog& m_log;
    QString m_who;
    QString m_root;
    QByteArray m_cwd = "/";
    bool m_anonymous = false;
};

// MakerService is not a QObject; this wrapper lets a session own it through the QObject parent
// tree.
struct ServiceHolder : QObject {
    ServiceHolder(const SimMakerOptions& options, SimLog& log, QString who)
        : service(options, log, std::move(who)) {}
    MakerService service;
};

} // namespace

SimMakerSite::SimMakerSite(const SimMakerOptions& options, QObject* parent)
    : QObject(parent), m_options(options) {
    connect(&m_server, &QTcpServer::newConnection, this, &SimMakerSite::onNewConnection);
}

SimMakerSite::~SimMakerSite() {
    // The sessions' services hold references to m_options and m_log, so the sessions must go while
    // those members still exist.
    m_sessions.deleteAll();
}

void SimMakerSite::start() {
    // Both option checks run before the log is opened, so a refused start creates no log file.
    if (!m_options.address.isLoopback())
        throw RudoError(QStringLiteral("The maker's site listens on loopback addresses only, not %1")
                            .arg(m_options.address.toString()));
    if (!QFileInfo(m_options.root).isDir())
        throw RudoError(QStringLiteral("No such folder: %1").arg(m_options.root));
    if (!m_options.logPath.isEmpty())
        m_log.openFile(m_options.logPath);
    m_log.setEchoToStderr(m_options.logToStderr);
    if (!m_server.listen(m_options.address, m_options.port))
        throw RudoError(QStringLiteral("Cannot listen on %1:%2: %3")
                            .arg(m_options.address.toString())
                            .arg(m_options.port)
                            .arg(m_server.errorString()));
}

QString SimMakerSite::endpoint() const {
    // Uses the port the server really has: with port 0 in the options this is the one the system
    // picked, and it is known only after start().
    return QStringLiteral("%1:%2").arg(m_options.address.toString()).arg(m_server.serverPort());
}

void SimMakerSite::onNewConnection() {
    m_sessions.acceptPending(m_server, [this](QTcpSocket* socket) {
        // The holder comes first because the session takes a reference to its service. Log lines
        // carry the site's own address, not the client's.
        auto* holder = new ServiceHolder(m_options, m_log, m_options.address.toString());
        auto* session = new FtpdSession(socket, holder->service, m_options.limits, this);
        // A child of the session: deleted after the session's own destructor, which may still use it.
        holder->setParent(session);
        return session;
    });
}

QByteArray SimMakerSite::imageBytes(const QString& model, const QString& version, qint64 size) {
    const QByteArray head = QStringLiteral("KORVA-FIRM %1 %2 ").arg(model, version).toLatin1();
    // The size field counts the whole image, header included; an image too small for its own header
    // grows to the header's length.
    qint64 total = size;
    // Writing a larger total can add a digit, which lengthens the header again, so this repeats
    // until it settles. For "k70" and "02.01(00)" the head has 25 bytes: size 0 gives 25 + 1 + 1 =
    // 27, whose two digits then give 28, and 28 holds.
    while (head.size() + QByteArray::number(total).size() + 1 > total)
        total = head.size() + QByteArray::number(total).size() + 1;
    QByteArray out = head + QByteArray::number(total) + '\n';
    out.reserve(total);
    // The shifts and XORs below turn zero into zero forever, so the lowest bit is set to keep the
    // filler from being all zeros.
    quint32 x = quint32(qHash(model + version)) | 1;
    while (out.size() < total) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += char(x & 0xFF);
    }
    return out;
}

void SimMakerSite::generateTree(const QString& root, const QStringList& versions, qint64 imageBytes) {
    for (const QString& model : SimModels::keys()) {
        for (const QString& version : versions) {
            const QString dir = QStringLiteral("%1/pub/firm/korvanet/%2/%3").arg(root, model, version);
            if (!QDir().mkpath(dir))
                throw RudoError(QStringLiteral("Cannot create the folder %1").arg(dir));
            const QString name = SimModels::isSingleImage(model)
                                     ? model.toUpper() + QStringLiteral("FIRM")
                                     : QStringLiteral("%1_%2.frm").arg(model, version);
            QFile f(dir + QLatin1Char('/') + name);
            if (!f.open(QIODevice::WriteOnly) ||
                f.write(SimMakerSite::imageBytes(model, version, imageBytes)) < 0)
                throw RudoError(QStringLiteral("Cannot write %1: %2").arg(f.fileName(), f.errorString()));
        }
    }
}
