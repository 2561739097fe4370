#include "core/diagnostic_log.h"

#include "core/app_version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace ondrel {

// Info and above once a log is alive (see the rules below), nothing before: the command line keeps its output.
Q_LOGGING_CATEGORY(logSession, "ondrel.session", QtCriticalMsg)
Q_LOGGING_CATEGORY(logVersion, "ondrel.version", QtCriticalMsg)
Q_LOGGING_CATEGORY(logUpload, "ondrel.upload", QtCriticalMsg)
Q_LOGGING_CATEGORY(logPreview, "ondrel.preview", QtCriticalMsg)
Q_LOGGING_CATEGORY(logExport, "ondrel.export", QtCriticalMsg)

namespace {

// Rules of lower rank than the environment's QT_LOGGING_RULES, which may still say otherwise: our categories from
// info up, and no debug lines of the catch-all category unless the environment asks for them.
const QString logRules = QStringLiteral("ondrel.*.info=true\nondrel.*.warning=true\ndefault.debug=false");

// A message longer than this is cut: a line is for reading, not for a whole response body.
constexpr qsizetype textLimit = 4000;

const QString redacted = QStringLiteral("[redacted]");

char levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 'D';
    case QtInfoMsg:
        return 'I';
    case QtWarningMsg:
        return 'W';
    case QtCriticalMsg:
        return 'E';
    case QtFatalMsg:
        return 'F';
    }
    return 'I';
}

// Replaces each match by what `replacement` makes of it; a text without a match is left as it is.
void replaceEach(QString &text, const QRegularExpression &pattern,
                 const std::function<QString(const QRegularExpressionMatch &)> &replacement)
{
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    if (!it.hasNext()) return;
    QString result;
    qsizetype copied = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        result += replacement(match);
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    text = std::move(result);
}

// The match with its last captured group replaced by the marker; the groups before it stay.
QString keepingPrefix(const QRegularExpressionMatch &match)
{
    QString kept;
    for (int group = 1; group < match.lastCapturedIndex(); ++group)
        kept += match.captured(group);
    return kept + redacted;
}

// Random keys and tokens mix letters and digits; a word or a path of letters alone is left alone.
bool looksRandom(QStringView run)
{
    bool letter = false;
    bool digit = false;
    for (const QChar c : run) {
        letter = letter || c.isLetter();
        digit = digit || c.isDigit();
    }
    return letter && digit;
}

QString programName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("ondrel_uploader") : name;
}

QString startLine(const QString &profileFolder, const QString &serviceAddress)
{
    return QStringLiteral("%1 %2 (commit %3) started, pid %4; Qt %5 (built with %6); %7, kernel %8 %9 (%10); "
                          "service %11; profile %12")
        .arg(programName(), clientVersion(), buildCommit(), QString::number(QCoreApplication::applicationPid()),
             QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR), QSysInfo::prettyProductName(),
             QSysInfo::kernelType(), QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture(),
             serviceAddress.isEmpty() ? QStringLiteral("(none)") : serviceAddress,
             QDir::toNativeSeparators(profileFolder));
}

} // namespace

QString redactForLog(const QString &text)
{
    // Each pattern keeps to one line; the breaks are joined last.
    static const QRegularExpression urlUser(QStringLiteral(R"(\b(https?://)[^\s/?#@"'<>]+@)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Presigned part addresses carry their signature in the query.
    static const QRegularExpression urlQuery(QStringLiteral(R"(\b(https?://[^\s?#"'<>]*\?)[^\s#"'<>]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression authorization(
        QStringLiteral(R"(\b(authorization)(["']?[ \t]*[:=][ \t]*["']?)(?:[A-Za-z][\w-]*[ \t]+)?[^\s"',;]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral(R"(\b(bearer[ \t]+)[\w\-.~+/]+=*)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The name, its separator (plain, or quoted as in JSON), the value.
    static const QRegularExpression parameter(
        QStringLiteral(R"(\b([\w-]*(?:token|secret|password|passwd|signature|credential|api_?key)))"
                       R"((["']?[ \t]*[=:][ \t]*["']?)([^&\s"'<>,;]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression keyedRun(
        QStringLiteral(R"(\b(\w*(?:key|token|secret)\w*)([ \t"':=]{1,4})([\w+\-][\w+/\-]{31,}={0,2}))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));

    QString cleaned = text;
    replaceEach(cleaned, urlUser, [](const QRegularExpressionMatch &m) { return m.captured(1) + redacted + u'@'; });
    replaceEach(cleaned, urlQuery, [](const QRegularExpressionMatch &m) { return m.captured(1) + redacted; });
    replaceEach(cleaned, authorization,
                [](const QRegularExpressionMatch &m) { return m.captured(1) + m.captured(2) + redacted; });
    replaceEach(cleaned, bearer, [](const QRegularExpressionMatch &m) { return m.captured(1) + redacted; });
    replaceEach(cleaned, parameter, keepingPrefix);
    replaceEach(cleaned, keyedRun, [](const QRegularExpressionMatch &m) {
        return looksRandom(m.capturedView(3)) ? keepingPrefix(m) : m.captured(0);
    });
    qsizetype end = cleaned.size();
    while (end > 0 && (cleaned[end - 1] == u'\n' || cleaned[end - 1] == u'\r'))
        --end;
    if (end < cleaned.size()) cleaned.truncate(end);
    replaceEach(cleaned, lineBreak, [](const QRegularExpressionMatch &) { return QStringLiteral(" | "); });
    return cleaned;
}

// The file side of a log: opened, written line by line under a mutex, rotated at the cap, and given up for good on
// the first failure. Shared with the messages being written, so that a log destroyed meanwhile stays whole until
// they are through.
class LogSink final
{
public:
    LogSink(QString logFolder, QString firstLine, qint64 sizeCap)
        : folder(std::move(logFolder)), header(std::move(firstLine)), cap(sizeCap),
          file(QDir(folder).filePath(DiagnosticLog::currentFileName()))
    {
    }

    QString path() const { return file.fileName(); }
    bool writing() const { return enabled.load(); }

    QtMessageHandler previous() const { return forwardTo.load(); }
    void setPrevious(QtMessageHandler handler) { forwardTo.store(handler); }

    // Opens the file and writes the start line; on failure the sink stays disabled.
    void start()
    {
        const std::lock_guard lock(mutex);
        if (!QDir().mkpath(folder)) {
            disableLocked(QStringLiteral("cannot create the folder"));
            return;
        }
        if (!openLocked(QIODevice::Append)) return;
        enabled.store(true);
        // A file an earlier run filled is set aside first, so that this run's lines start a file of their own.
        const QByteArray first = lineFor(QtInfoMsg, "ondrel.log", header);
        if (size > 0 && size + first.size() > cap)
            rotateLocked(header);
        else
            appendLocked(first);
    }

    void write(QtMsgType type, const char *category, const QString &message)
    {
        if (!enabled.load()) return;
        // A message raised by the write itself (a toolkit warning) would wait for this thread's own lock.
        if (writer.load() == std::this_thread::get_id()) return;
        const std::lock_guard lock(mutex);
        if (!enabled.load()) return;
        writer.store(std::this_thread::get_id());
        appendLocked(lineFor(type, category, message));
        writer.store(std::thread::id());
    }

    void disable(const QString &reason)
    {
        const std::lock_guard lock(mutex);
        disableLocked(reason);
    }

    // The last line tells an orderly end from a crash.
    void close()
    {
        const std::lock_guard lock(mutex);
        if (enabled.load()) appendLocked(lineFor(QtInfoMsg, "ondrel.log", programName() + QStringLiteral(" stopped")));
        enabled.store(false);
        file.close();
    }

private:
    static QByteArray lineFor(QtMsgType type, const char *category, const QString &message)
    {
        // Cut before the patterns run too, so that a huge message costs little; the second cut drops what a secret
        // split by the first might have left.
        QString text = redactForLog(message.size() > 2 * textLimit ? message.left(2 * textLimit) : message);
        if (text.size() > textLimit) text = text.left(textLimit) + QStringLiteral(" [cut]");
        const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        const QString line = stamp + u' ' + QLatin1Char(levelLetter(type)) + u' ' +
                             QString::fromLatin1(category ? category : "default") + QStringLiteral(": ") + text + u'\n';
        return line.toUtf8();
    }

    bool openLocked(QIODevice::OpenMode mode)
    {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)) {
            disableLocked(file.errorString());
            return false;
        }
        size = file.size();
        return true;
    }

    void appendLocked(const QByteArray &line)
    {
        if (size > 0 && size + line.size() > cap &&
            !rotateLocked(QStringLiteral("continued from ") + DiagnosticLog::previousFileName() + QStringLiteral("; ") +
                          header))
            return;
        if (file.write(line) != line.size() || !file.flush()) {
            disableLocked(file.errorString());
            return;
        }
        size += line.size();
    }

    // The current file becomes the one old file; a new one starts with `firstText` (the start line, or a line that
    // carries it), so that either file alone tells which program wrote it.
    bool rotateLocked(const QString &firstText)
    {
        file.close();
        const QString old = QDir(folder).filePath(DiagnosticLog::previousFileName());
        QFile::remove(old);
        // A file that cannot be moved aside is started over in place: the log must not grow without bound.
        const bool moved = QFile::rename(file.fileName(), old);
        if (!openLocked(moved ? QIODevice::Append : QIODevice::Truncate)) return false;
        const QByteArray first =
            lineFor(QtInfoMsg, "ondrel.log",
                    moved ? firstText
                          : QStringLiteral("started over (the previous file could not be moved aside); ") + firstText);
        if (file.write(first) != first.size() || !file.flush()) {
            disableLocked(file.errorString());
            return false;
        }
        size += first.size();
        return true;
    }

    void disableLocked(const QString &reason)
    {
        enabled.store(false);
        file.close();
        if (reportedOff) return;
        reportedOff = true;
        // Straight to the terminal: a Qt message would come back to this log.
        std::fprintf(stderr, "%s: diagnostic log off (%s): %s\n", qUtf8Printable(programName()),
                     qUtf8Printable(QDir::toNativeSeparators(file.fileName())), qUtf8Printable(reason));
        std::fflush(stderr);
    }

    const QString folder;
    const QString header;
    const qint64 cap;
    std::mutex mutex;
    QFile file;
    qint64 size = 0;
    bool reportedOff = false;
    std::atomic<bool> enabled{false};
    std::atomic<std::thread::id> writer;
    std::atomic<QtMessageHandler> forwardTo{nullptr};
};

namespace {

// qInstallMessageHandler takes a plain function without a context, so the handler finds the live log through this
// one pointer, set and cleared by DiagnosticLog alone. Atomic, because messages come from any thread while the log
// is made and destroyed on the main one; shared, so that a message being written keeps the file open until done.
constinit std::atomic<std::shared_ptr<LogSink>> liveSink;

void forward(QtMessageHandler previous, QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previous) {
        previous(type, context, message);
        return;
    }
    std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
    std::fflush(stderr);
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const std::shared_ptr<LogSink> sink = liveSink.load();
    if (sink) sink->write(type, context.category, message);
    forward(sink ? sink->previous() : nullptr, type, context, message);
}

} // namespace

DiagnosticLog::DiagnosticLog(const QString &profileFolder, const QString &serviceAddress, qint64 sizeCap)
    : sink(std::make_shared<LogSink>(folderIn(profileFolder), startLine(profileFolder, serviceAddress), sizeCap))
{
    std::shared_ptr<LogSink> none;
    if (!liveSink.compare_exchange_strong(none, sink)) {
        // Two handlers of this kind would forward to each other without end.
        sink->disable(QStringLiteral("another diagnostic log is open"));
        return;
    }
    sink->start();
    installed = true;
    QLoggingCategory::setFilterRules(logRules);
    sink->setPrevious(qInstallMessageHandler(handleMessage));
}

DiagnosticLog::~DiagnosticLog()
{
    if (!installed) return;
    // A handler installed over this one since stays where it is.
    const QtMessageHandler onTop = qInstallMessageHandler(sink->previous());
    if (onTop != &handleMessage) qInstallMessageHandler(onTop);
    QLoggingCategory::setFilterRules(QString());
    liveSink.store(nullptr);
    sink->close();
}

bool DiagnosticLog::isWriting() const
{
    return sink->writing();
}

QString DiagnosticLog::filePath() const
{
    return sink->path();
}

QString DiagnosticLog::folderIn(const QString &profileFolder)
{
    return QDir(profileFolder).filePath(QStringLiteral("logs"));
}

QString DiagnosticLog::currentFileName()
{
    return QStringLiteral("ondrel_uploader.log");
}

QString DiagnosticLog::previousFileName()
{
    return QStringLiteral("ondrel_uploader.1.log");
}

} // namespace ondrel
