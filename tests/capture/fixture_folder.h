/*
 * Builds real files, subfolders and links on disk, so that scan tests read an actual folder
 * instead of a mock.
 */
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

// A capture folder made for one test case inside a temporary directory that is removed afterwards.
class FixtureFolder final
{
public:
    explicit FixtureFolder(const QString &folderName = QStringLiteral("session"))
        : folderPath(temp.path() + QLatin1Char('/') + folderName)
    {
        QDir().mkpath(folderPath);
    }

    const QString &path() const { return folderPath; }
    QString pathOf(const QString &name) const { return folderPath + QLatin1Char('/') + name; }
    QString root() const { return temp.path(); }

    // A failed check in here returns from this helper only; by default the calling test is marked
    // failed but carries on.
    void write(const QString &name, const QByteArray &content = QByteArray()) const
    {
        QFile file(pathOf(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        QCOMPARE(file.write(content), content.size());
    }

    void writeAll(const QStringList &names) const
    {
        for (const QString &name : names)
            write(name, name.toUtf8());
    }

    void mkdir(const QString &name) const { QVERIFY(QDir(folderPath).mkpath(name)); }

    void link(const QString &target, const QString &name) const { QVERIFY(QFile::link(target, pathOf(name))); }

private:
    // Must stay declared before folderPath, whose initialiser reads temp.path(); members are
    // initialised in declaration order.
    QTemporaryDir temp;
    QString folderPath;
};
