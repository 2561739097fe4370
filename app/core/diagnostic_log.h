#pragma once

// The `diagnostic_log` module: the file a user attaches to a problem report, and the categories the core logs to.
#include <QLoggingCategory>
#include <QString>

#include <memory>

namespace ondrel {

// Quiet unless a DiagnosticLog is alive (or the environment's logging rules switch them on), so the command line
// and the tests print nothing new. Debug lines need the environment's rules in every case.
Q_DECLARE_LOGGING_CATEGORY(logSession)
Q_DECLARE_LOGGING_CATEGORY(logVersion)
Q_DECLARE_LOGGING_CATEGORY(logUpload)
Q_DECLARE_LOGGING_CATEGORY(logPreview)
Q_DECLARE_LOGGING_CATEGORY(logExport)

class LogSink;

// While it lives, every message Qt lets through (info and above of the categories above, warnings of Qt itself,
// debug lines only when the environment's rules ask for them) is appended to <profile>/logs/ondrel_uploader.log as
// one redacted line, and still handed to the handler that was installed before, so the terminal shows it too. At
// the size cap the file becomes ondrel_uploader.1.log (one old file is kept) and a new one starts. A log that cannot
// be written says so once on standard error and stops writing; the program goes on. One at a time: a second one
// created while the first lives stays disabled. Create it once the profile lock is held. While it lives it holds the
// rules of QLoggingCategory::setFilterRules (the environment's rules still win over them).
class DiagnosticLog final
{
public:
    static constexpr qint64 defaultSizeCap = 2 * 1024 * 1024;

    DiagnosticLog(const QString &profileFolder, const QString &serviceAddress, qint64 sizeCap = defaultSizeCap);
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog &) = delete;
    DiagnosticLog &operator=(const DiagnosticLog &) = delete;

    // False once the file could not be opened or written.
    bool isWriting() const;
    QString filePath() const;

    static QString folderIn(const QString &profileFolder);
    static QString currentFileName();
    static QString previousFileName();

private:
    std::shared_ptr<LogSink> sink;
    bool installed = false;
};

// The text as a log line may hold it: URL queries and user information, bearer tokens, Authorization values,
// token and secret parameters and long Base64 runs after a key, token or secret word replaced by "[redacted]"; line
// breaks become " | ". A text with none of these comes back unchanged.
QString redactForLog(const QString &text);

} // namespace ondrel
