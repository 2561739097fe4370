/*
 * Drives the account commands from outside and judges them by exit code, stdout, stderr and the
 * token file they leave. init gives a test, and each row of a data-driven test, a new service and
 * an empty home, so one command hands state to the next through files under that home or through
 * the service. ondrel starts a process with the settings of environment and waits for its end,
 * while startOndrel returns without waiting, for a test that needs two processes at once. signIn
 * and tokenFile set up and inspect the stored sign-in.
 */
#include "service_fixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using ondrel::dev::testing::demoPassword;
using ondrel::dev::testing::RunningService;

namespace {

// The result of one finished command. A default-made Run, with -1 and empty texts, stands for a
// process that did not start, crashed or ran out of time.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Every command runs as its own process on a throw-away home, against a development service, with a session bus
// that does not exist: no keychain answers, as on a headless machine, and the user's own keychain is never touched.
class CliAccountTest final : public QObject
{
    Q_OBJECT

private:
    // Set between init and cleanup; serviceUrl dereferences it without a check. A test may replace
    // it to get a service with other options.
    std::unique_ptr<RunningService> running;
    std::unique_ptr<QTemporaryDir> home;

    // Asked anew for each command, because versionGateRefusesSignInAndShowsInWhoami swaps the
    // service in the middle of the test.
    QString serviceUrl() const { return QString::fromStdString(running->service().baseUrl()); }

    QProcessEnvironment environment() const
    {
        // Starting from the real environment keeps what the program may need to load, such as
        // library paths; the lines below replace what must not leak in.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home->path());
        // The XDG variables take precedence over HOME for config and data folders, so values
        // inherited from the user's session would lead out of the temporary home.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home->filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home->filePath(QStringLiteral("data")));
        // A dead address is set instead of removing the variable, since D-Bus clients may look for
        // the session bus elsewhere when it is unset.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent/ondrel-test-bus"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        // LC_ALL overrides LANG and the other LC_ variables, and LANGUAGE can override the message
        // language again, so all three are set for the English texts the tests compare.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
        return env;
    }

    // Returns without waiting, so the caller must wait for the process or feed it. The list is
    // taken by value: adding --service leaves the caller's arguments unchanged.
    void startOndrel(QProcess &process, QStringList arguments) const
    {
        arguments << QStringLiteral("--service") << serviceUrl();
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(ONDREL_CLI_PATH), arguments);
    }

    // QProcess buffers what is written while the program is still starting, so no wait for the
    // start is needed. A failed start shows up in waitForFinished and gives the -1 result.
    Run ondrel(const QStringList &arguments, const QByteArray &input = {}) const
    {
        QProcess process;
        startOndrel(process, arguments);
        process.write(input);
        // The channel closes after the buffered input is written. The program then reads end of
        // file, where an open channel could keep a prompt waiting until the timeout.
        process.closeWriteChannel();
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) return {};
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Returns the result unchecked, so tests of a refused login can use it as well.
    // --insecure-storage is needed because no keychain answers here; without it the login is
    // refused, as withoutKeychainNothingIsKeptUnlessAsked shows.
    Run signIn(const QString &account = QStringLiteral("collector"), const QByteArray &password = demoPassword)
    {
        return ondrel({QStringLiteral("login"), QStringLiteral("--account"), account,
                       QStringLiteral("--password-stdin"), QStringLiteral("--insecure-storage")},
                      password + '\n');
    }

    // Wherever the profile keeps it under the throw-away home; empty when there is none.
    QString tokenFile() const
    {
        // The search covers all subfolders, so the tests do not depend on where the profile puts
        // the file. The Hidden filter takes in dot files and dot folders.
        QDirIterator it(home->path(), {QStringLiteral("cli_token.json")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // Text that is not a JSON object gives an empty object. Its values read as an empty string or
    // false, so a check for a non-empty string or for true fails on broken output too.
    static QJsonObject jsonObject(const QString &text)
    {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) return {};
        return document.object();
    }

private Q_SLOTS:
    void init()
    {
        running = std::make_unique<RunningService>();
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
    }

    // Qt Test calls this after a failed test as well, so the service and the folder do not outlive
    // the test that made them.
    void cleanup()
    {
        running.reset();
        home.reset();
    }

    // Follows one token through its life: login writes it, whoami reads it in both output forms,
    // logout deletes it, and the commands after that must see a signed-out profile.
    void signInIsKeptInUserOnlyFileUntilLogout()
    {
#ifdef _WIN32

        QSKIP("The Credential Manager is always there on Windows: the path without a keychain is Linux's");
#endif
        const Run login = signIn();
        QCOMPARE(login.exitCode, 0);
        QVERIFY2(login.err.contains(QStringLiteral("Warning: the sign-in token is stored unencrypted")),
                 qPrintable(login.err));

        const QString file = tokenFile();
        QVERIFY(!file.isEmpty());
#ifndef Q_OS_WIN
        // QSKIP above ends the test on Windows at run time only. This block would still be
        // compiled there, hence its own guard.
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, read and
        // write for the owner and nothing for others. The u suffix makes the number unsigned like
        // the mode, as QCOMPARE wants equal types.
        QCOMPARE(info.st_mode & 0777, 0600u);
#endif

        const Run whoami = ondrel({QStringLiteral("whoami"), QStringLiteral("--json")});
        QCOMPARE(whoami.exitCode, 0);
        const QJsonObject me = jsonObject(whoami.out);
        QCOMPARE(me.value(QStringLiteral("signed_in")).toBool(), true);
        QCOMPARE(me.value(QStringLiteral("account")).toString(), QStringLiteral("collector"));
        QCOMPARE(me.value(QStringLiteral("role")).toString(), QStringLiteral("collector"));
        QCOMPARE(me.value(QStringLiteral("service")).toString(), serviceUrl());
        QCOMPARE(me.value(QStringLiteral("version_status")).toString(), QStringLiteral("allowed"));

        const Run text = ondrel({QStringLiteral("whoami")});
        QCOMPARE(text.exitCode, 0);
        QVERIFY2(text.out.contains(QStringLiteral("collector")) && text.out.contains(serviceUrl()),
                 qPrintable(text.out));

        const Run logout = ondrel({QStringLiteral("logout")});
        QCOMPARE(logout.exitCode, 0);
        QCOMPARE(tokenFile(), QString());

        const Run after = ondrel({QStringLiteral("whoami"), QStringLiteral("--json")});
        QCOMPARE(after.exitCode, 2);
        // The default is true, so a missing key or unreadable output fails the check; the program
        // has to say false itself, even though it exits with 2.
        QCOMPARE(jsonObject(after.out).value(QStringLiteral("signed_in")).toBool(true), false);
        const Run labels = ondrel({QStringLiteral("labels")});
        QCOMPARE(labels.exitCode, 2);
        QVERIFY2(labels.err.contains(QStringLiteral("Not signed in")), qPrintable(labels.err));
    }

    // An unreadable token must not lock the user out: whoami reports signed out, logout still
    // succeeds and removes the file, and a new sign-in works afterwards.
    void damagedTokenFileCountsAsSignedOut()
    {
#ifdef _WIN32

        QSKIP("The Credential Manager is always there on Windows: the path without a keychain is Linux's");
#endif
        QCOMPARE(signIn().exitCode, 0);
        const QString file = tokenFile();
        QFile damaged(file);
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write("{\"tok");
        // Closing flushes the buffered bytes; the next process would otherwise find an empty file
        // instead of one cut off inside a key.
        damaged.close();

        QCOMPARE(ondrel({QStringLiteral("whoami")}).exitCode, 2);
        QCOMPARE(ondrel({QStringLiteral("logout")}).exitCode, 0);
        QCOMPARE(tokenFile(), QString());
        QCOMPARE(signIn().exitCode, 0);
        QCOMPARE(ondrel({QStringLiteral("whoami")}).exitCode, 0);
    }

    void labelsFormOneTreeWithIds()
    {
        QCOMPARE(signIn().exitCode, 0);
        const Run run = ondrel({QStringLiteral("labels"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8());
        QVERIFY(document.isArray());
        const QJsonArray labels = document.array();
        QVERIFY(!labels.isEmpty());
        // Filled in a pass of its own, so the parent check below works even when a child is listed
        // before its parent.
        QHash<qint64, int> levels;
        for (const QJsonValue &value : labels)
            levels.insert(value[QStringLiteral("id")].toInteger(), value[QStringLiteral("level")].toInt());
        for (const QJsonValue &value : labels) {
            const QJsonValue parent = value[QStringLiteral("parent_id")];
            const int level = value[QStringLiteral("level")].toInt();
            QVERIFY(!value[QStringLiteral("name")].toString().isEmpty());
            if (level == 1) {
                // isNull is false for a missing key, so a top label must carry parent_id with an
                // explicit null.
                QVERIFY(parent.isNull());
            } else {
                // A level 3 label needs a parent of level 2. An id that is not in the list gives
                // -1, which does not match for a label of level 2 or deeper.
                QCOMPARE(levels.value(parent.toInteger(), -1), level - 1);
            }
        }

        // The text form shows every id in one column, names indented by level.
        const Run text = ondrel({QStringLiteral("labels")});
        QCOMPARE(text.exitCode, 0);
        const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Equal counts mean one line for each label, with no heading or summary line.
        QCOMPARE(lines.size(), labels.size());
        for (const QString &line : lines) {
            // Padding that lines the ids up stands before the id, so it is trimmed first; spaces
            // after the id count as the name's indent below.
            const QString idText = line.trimmed().section(QLatin1Char(' '), 0, 0);
            const qint64 id = idText.toLongLong();
            QVERIFY2(levels.contains(id), qPrintable(line));
            const QString name = line.mid(line.indexOf(idText) + idText.size());
            qsizetype indent = 0;
            while (indent < name.size() && name.at(indent) == QLatin1Char(' '))
                ++indent;
            // Two spaces part the id from a level 1 name, and each deeper level adds two: level 2
            // gives 4 and level 3 gives 6.
            QCOMPARE(indent, 2 + (levels.value(id) - 1) * 2);
        }
    }

    // The terminal asks for English, yet the expected text is Chinese: this message does not
    // follow the terminal's language.
    void wrongPasswordIsRefusedWithTheServiceMessage()
    {
        const Run run = signIn(QStringLiteral("collector"), "not-the-password");
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("账号或密码错误")), qPrintable(run.err));
        QCOMPARE(tokenFile(), QString());
        QCOMPARE(ondrel({QStringLiteral("whoami")}).exitCode, 2);
    }

    void withoutKeychainNothingIsKeptUnlessAsked()
    {
#ifdef _WIN32

        QSKIP("The Credential Manager is always there on Windows: the path without a keychain is Linux's");
#endif
        // Written out instead of calling signIn, which would add --insecure-storage. The password
        // is right, so the missing keychain is what stops the login.
        const Run run = ondrel({QStringLiteral("login"), QStringLiteral("--account"), QStringLiteral("collector"),
                                QStringLiteral("--password-stdin")},
                               QByteArray(demoPassword) + '\n');
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("No keychain is available")), qPrintable(run.err));
        QCOMPARE(tokenFile(), QString());
        QCOMPARE(ondrel({QStringLiteral("whoami")}).exitCode, 2);
    }

    void versionGateRefusesSignInAndShowsInWhoami()
    {
        ondrel::dev::ServiceOptions options;
        options.minimumVersion = "9.0.0";
        // The new service is built before the old one is destroyed. The home stays, and serviceUrl
        // gives the new address from here on.
        running = std::make_unique<RunningService>(options);

        const Run login = signIn();
        QCOMPARE(login.exitCode, 2);
        QVERIFY2(login.err.contains(QStringLiteral("Check the supported version and update the app")),
                 qPrintable(login.err));
        QCOMPARE(tokenFile(), QString());

        // The gate does not silence whoami: it exits with 2 because nobody is signed in, but still
        // reports the version state and the minimum.
        const Run whoami = ondrel({QStringLiteral("whoami"), QStringLiteral("--json")});
        QCOMPARE(whoami.exitCode, 2);
        const QJsonObject state = jsonObject(whoami.out);
        QCOMPARE(state.value(QStringLiteral("version_status")).toString(), QStringLiteral("upgrade_required"));
        QCOMPARE(state.value(QStringLiteral("minimum_version")).toString(), QStringLiteral("9.0.0"));
        const Run text = ondrel({QStringLiteral("whoami")});
        QCOMPARE(text.exitCode, 2);
        // The text holds the program's own version, so this line has to change together with it.
        QVERIFY2(text.out.contains(QStringLiteral("Current version: 1.5.4. Minimum supported: 9.0.0.")),
                 qPrintable(text.out));
    }

    void phoneSignInTakesTheDevelopmentCode()
    {
        // An empty answer to the code prompt takes the code the development service sent back.
        const Run run = ondrel({QStringLiteral("login"), QStringLiteral("--phone"), QStringLiteral("13800000002"),
                                QStringLiteral("--insecure-storage")},
                               "\n");
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains(QStringLiteral("Dev code ")), qPrintable(run.err));
        const QJsonObject me = jsonObject(ondrel({QStringLiteral("whoami"), QStringLiteral("--json")}).out);
        // The phone number belongs to another account than signIn's default, so this name shows
        // that the number chose the account.
        QCOMPARE(me.value(QStringLiteral("account")).toString(), QStringLiteral("collector2"));
    }

    void secondProcessOnTheProfileIsRefused()
    {
        // The first holds the profile while it waits at the password prompt.
        QProcess first;
        startOndrel(first, {QStringLiteral("login"), QStringLiteral("--account"), QStringLiteral("collector"),
                            QStringLiteral("--insecure-storage")});
        // waitForReadyRead watches the current read channel only, and the prompt comes on stderr.
        first.setReadChannel(QProcess::StandardError);
        QByteArray prompt;
        // The prompt may arrive in pieces, so they are collected until the word is whole. A
        // timeout or the end of the process stops the loop, and the check below then shows what
        // came.
        while (!prompt.contains("Password") && first.waitForReadyRead(60000))
            prompt += first.readAllStandardError();
        QVERIFY2(prompt.contains("Password"), prompt.constData());

        const Run second = ondrel({QStringLiteral("whoami")});
        QCOMPARE(second.exitCode, 2);
        QVERIFY2(second.err.contains(QStringLiteral("Another Ondrel program")), qPrintable(second.err));

        // The refused second process must not have disturbed the first, whose login now completes.
        // The whoami after it shows that the profile is free again.
        first.write(QByteArray(demoPassword) + '\n');
        first.closeWriteChannel();
        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(ondrel({QStringLiteral("whoami")}).exitCode, 0);
    }

    void commandLineMistakes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected"); // on stdout for help, on stderr otherwise

        // Splits at single spaces, so an argument in these rows cannot contain a space.
        const auto words = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
        QTest::newRow("unknown option") << words("login --bogus") << 2 << "Usage: ondrel login";
        QTest::newRow("extra argument") << words("whoami someone") << 2 << "Usage: ondrel whoami";
        QTest::newRow("account and phone")
            << words("login --account a --phone 13800000001") << 2 << "Give --account or --phone, not both";
        QTest::newRow("stdin password without account")
            << words("login --password-stdin") << 2 << "--password-stdin needs --account";
        // startOndrel appends its option, so the program sees login --account --service and the
        // address. It must not take --service as the account name.
        QTest::newRow("option without value") << words("login --account") << 2 << "--account needs a value";
        QTest::newRow("labels unknown option") << words("labels --tree") << 2 << "Usage: ondrel labels";
        QTest::newRow("logout help") << words("logout --help") << 0 << "Example: ondrel logout";
        QTest::newRow("login help") << words("login --help") << 0 << "Example: printf";
        QTest::newRow("whoami help") << words("whoami -h") << 0 << "Example: ondrel whoami --json";
        QTest::newRow("labels help") << words("labels --help") << 0 << "Example: ondrel labels --json";
    }

    void commandLineMistakes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        const Run run = ondrel(arguments);
        // Exit code 2 also means not signed in, and no row signs in first, so the expected text is
        // what proves that the mistake itself was reported.
        QCOMPARE(run.exitCode, exitCode);
        const QString &shown = exitCode == 0 ? run.out : run.err;
        QVERIFY2(shown.contains(expected), qPrintable(shown));
        // Nothing was signed in or stored on the way.
        QCOMPARE(tokenFile(), QString());
    }

    void chineseTerminalGetsChineseTexts()
    {
        QProcess process;
        // startOndrel would set the English environment, so the process is started by hand; insert
        // replaces the three language values and keeps the rest.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.UTF-8"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("zh_CN"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ONDREL_CLI_PATH),
                      {QStringLiteral("labels"), QStringLiteral("--service"), serviceUrl()});
        QVERIFY(process.waitForFinished(120000));
        // The exit code is the same as in English, so scripts can rely on it in either language.
        QCOMPARE(process.exitCode(), 2);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("未登录")), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(CliAccountTest)
#include "test_cli_account.moc"
