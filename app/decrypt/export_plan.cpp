#include "decrypt/export_plan.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace ondrel {

namespace {

const QString batchKeyName = QStringLiteral("batch.key");

struct Lister
{
    const Batch &batch;
    ExportPlan plan;
    QSet<QString> takenNames;
    QSet<QString> listed;

    void visit(const QString &folder, const QString &relativeFolder)
    {
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            // Hidden entries go, and so does everything inside a hidden folder (links and ".cmeta" files included).
            if (name.startsWith(u'.')) continue;
            const QString relative = relativeFolder.isEmpty() ? name : relativeFolder + u'/' + name;
            if (entry.isSymLink() || entry.isJunction()) throw FormatError(QStringLiteral("采集目录不能包含符号链接"));
            if (entry.isDir()) {
                // An unreadable folder would otherwise list as empty and the export would silently miss its files.
                if (!entry.isReadable() || !entry.isExecutable())
                    throw FileSystemError(
                        QStringLiteral("cannot read the folder %1").arg(QDir::toNativeSeparators(entry.filePath())));
                visit(entry.filePath(), relative);
                continue;
            }
            if (!entry.isFile()) continue;
            if (relative == batchKeyName) continue;
            add(entry, relative);
        }
    }

    void add(const QFileInfo &entry, const QString &relative)
    {
        ExportItem item;
        item.sourcePath = entry.filePath();
        item.relativePath = relative;
        item.bytes = entry.size();
        if (relative.endsWith(QLatin1String(".cmeta"), Qt::CaseInsensitive))
            throw FormatError(QStringLiteral("暂不支持 CSMETA 配套数据解密"));
        if (relative.endsWith(QLatin1String(".enc"), Qt::CaseInsensitive)) {
            item.iv = batch.ivOf(relative);
            if (!item.iv) throw FormatError(QStringLiteral("存在 batch.key 未登记的加密文件"));
            item.outputName = relative.chopped(4) + QStringLiteral(".mp4");
            listed.insert(relative);
        } else {
            item.outputName = relative;
        }
        const QString lowerName = item.outputName.toLower();
        if (takenNames.contains(lowerName)) throw FormatError(QStringLiteral("解密后文件名冲突"));
        takenNames.insert(lowerName);
        plan.totalBytes += item.bytes;
        plan.files.push_back(std::move(item));
    }
};

} // namespace

ExportPlan planExport(const QString &sourceRoot, const Batch &batch)
{
    Lister lister{batch, {}, {}, {}};
    lister.visit(sourceRoot, {});
    for (const auto &[name, iv] : batch.ivs())
        if (!lister.listed.contains(name)) throw FormatError(QStringLiteral("缺少加密文件：") + name);
    return std::move(lister.plan);
}

} // namespace ondrel
