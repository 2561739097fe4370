/*
 * Runs addresses through two functions, normalizeServer and clientServer, and compares either the
 * returned text or the error code. Qt Test calls the slot with the _data suffix first to fill a
 * table, then runs the slot of the same name once per row. Refusals arrive as exceptions, so a
 * helper turns them into plain strings that can sit in the same table. The special hosts come from
 * macros, and rows about them are built at run time from those values.
 */
#include "core/errors.h"
#include "core/servers.h"

#include <QTest>

using namespace ondrel;

namespace {

// The macro must expand to a plain string literal, because QStringLiteral builds its data at
// compile time. It also has to be in lower case: one row feeds the host in upper case and expects
// this exact spelling back.
const QString officialHost = QStringLiteral(ONDREL_OFFICIAL_HOST);

// "host:port" of a further known host, split.
std::pair<QString, QString> knownHost(const char *entry)
{
    // The entry must contain a colon. The split is at the last one, so "a.test:81" gives "a.test"
    // and "81".
    const QString text = QString::fromLatin1(entry);
    const auto colon = text.lastIndexOf(u':');
    return {text.left(colon), text.mid(colon + 1)};
}

// The code of a refused address, checked against the kind that code branches on.
QString errorOf(const std::function<QString()> &call)
{
    // Only ServerAddressError is caught here; another exception type would escape to Qt Test and
    // not be mistaken for a refusal.
    try {
        call();
    } catch (const ServerAddressError &error) {
        // Any rejection other than kelvaneOnly counts as "invalid_server".
        const QString kindCode = error.rejection() == ServerAddressError::Rejection::kelvaneOnly
                                     ? QStringLiteral("kelvane_only")
                                     : QStringLiteral("invalid_server");
        // When message and kind disagree, the returned sentence equals neither code, so the
        // caller's QCOMPARE fails and prints both values.
        if (error.message() != kindCode) return QStringLiteral("message %1 for kind %2").arg(error.message(), kindCode);
        return error.message();
    }
    // No exception was thrown. The empty string differs from both codes, so a wrongly accepted
    // address fails the comparison.
    return {};
}

} // namespace

class ServersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizeServer_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: rejected with "invalid_server"

        // Rows below expect these ports to survive normalization, so A's port can't be 80 (used
        // with http) and B's can't be 443 (used with https), as default ports are dropped.
        const auto [hostA, portA] = knownHost(ONDREL_KNOWN_HOST_A);
        const auto [hostB, portB] = knownHost(ONDREL_KNOWN_HOST_B);

        // Accepted.
        QTest::newRow("spaces, upper case, default port, /api/")
            << QStringLiteral("  HTTP://Example.COM:80/api/  ") << QStringLiteral("http://example.com");
        QTest::newRow("https default port dropped")
            << QStringLiteral("https://example.com:443") << QStringLiteral("https://example.com");
        QTest::newRow("other port kept") << QStringLiteral("http://127.0.0.1:8000/")
                                         << QStringLiteral("http://127.0.0.1:8000");
        // Trailing slashes go first, then a final "api" segment: "/base/api//" becomes
        // "/base/api", then "/base".
        QTest::newRow("path kept, trailing slashes and /api removed")
            << QStringLiteral("http://example.com/base/api//") << QStringLiteral("http://example.com/base");
        // Only a whole segment counts as "api". Cutting the bare suffix would turn "/myapi" into
        // "/my".
        QTest::newRow("path ending in api without slash kept")
            << QStringLiteral("http://example.com/myapi") << QStringLiteral("http://example.com/myapi");
        QTest::newRow("ipv6 loopback") << QStringLiteral("http://[::1]:9000/api")
                                       << QStringLiteral("http://[::1]:9000");
        QTest::newRow("empty port") << QStringLiteral("http://localhost:/") << QStringLiteral("http://localhost");
        QTest::newRow("highest port") << QStringLiteral("http://localhost:65535")
                                      << QStringLiteral("http://localhost:65535");
        // "/ondrel" is added only when no path is left after cleaning; the "/other" row below
        // keeps its own path.
        QTest::newRow("official host gains path") << QStringLiteral("HTTPS://%1/").arg(officialHost.toUpper())
                                                  << QStringLiteral("https://%1/ondrel").arg(officialHost);
        QTest::newRow("official host any port") << QStringLiteral("http://%1:7000/api").arg(officialHost)
                                                << QStringLiteral("http://%1:7000/ondrel").arg(officialHost);
        QTest::newRow("official host keeps other path") << QStringLiteral("https://%1/other").arg(officialHost)
                                                        << QStringLiteral("https://%1/other").arg(officialHost);
        QTest::newRow("known host A on its port") << QStringLiteral("http://%1:%2").arg(hostA, portA)
                                                  << QStringLiteral("http://%1:%2/ondrel").arg(hostA, portA);
        QTest::newRow("known host B on its port") << QStringLiteral("https://%1:%2/api/").arg(hostB, portB)
                                                  << QStringLiteral("https://%1:%2/ondrel").arg(hostB, portB);
        // Unlike the official host, a known host gains the path only together with its listed
        // port. The row needs A's port to differ from 1234.
        QTest::newRow("known host A on another port")
            << QStringLiteral("http://%1:1234").arg(hostA) << QStringLiteral("http://%1:1234").arg(hostA);
        QTest::newRow("known host B without port")
            << QStringLiteral("https://%1").arg(hostB) << QStringLiteral("https://%1").arg(hostB);

        // Rejected.
        QTest::newRow("api with more segments") << QStringLiteral("http://example.com/api/v1") << QString();
        // An "api" segment is tolerated only at the end of the path; followed by another segment,
        // it makes the address invalid instead of being cut out.
        QTest::newRow("api in the middle") << QStringLiteral("http://example.com/x/api/y/") << QString();
        QTest::newRow("query") << QStringLiteral("http://example.com/?a=1") << QString();
        // The query is present but empty, so testing its text for emptiness would miss it. The
        // "empty user info" row makes the same point for a lone "@".
        QTest::newRow("empty query") << QStringLiteral("http://example.com/?") << QString();
        QTest::newRow("fragment") << QStringLiteral("http://example.com/#top") << QString();
        QTest::newRow("user name") << QStringLiteral("http://user@example.com") << QString();
        QTest::newRow("user and password") << QStringLiteral("http://user:pw@example.com") << QString();
        QTest::newRow("empty user info") << QStringLiteral("http://@example.com") << QString();
        QTest::newRow("backslash") << QStringLiteral("http://example.com\\base") << QString();
        QTest::newRow("space inside") << QStringLiteral("http://example.com/a b") << QString();
        QTest::newRow("tab inside") << QStringLiteral("http://example.com/a\tb") << QString();
        QTest::newRow("dot dot segment") << QStringLiteral("http://example.com/a/../b") << QString();
        QTest::newRow("dot segment") << QStringLiteral("http://example.com/./b") << QString();
        // Both escapes decode to a dot, in either hex case, so dot segments must be recognised in
        // encoded form too.
        QTest::newRow("encoded dot dot") << QStringLiteral("http://example.com/a/%2E%2e/b") << QString();
        QTest::newRow("malformed escape") << QStringLiteral("http://example.com/a%2") << QString();
        // The escape itself is well formed, but the byte FF cannot occur in UTF-8. The row above
        // has only one hex digit after the percent sign.
        QTest::newRow("escape of invalid UTF-8") << QStringLiteral("http://example.com/a%FF") << QString();
        QTest::newRow("port 0") << QStringLiteral("http://example.com:0") << QString();
        // One past the accepted "highest port" row, which pins the upper limit from both sides.
        QTest::newRow("port above 65535") << QStringLiteral("http://example.com:65536") << QString();
        QTest::newRow("ftp scheme") << QStringLiteral("ftp://example.com") << QString();
        QTest::newRow("file scheme") << QStringLiteral("file:///etc/passwd") << QString();
        QTest::newRow("no scheme") << QStringLiteral("example.com") << QString();
        QTest::newRow("no host") << QStringLiteral("http:///path") << QString();
        QTest::newRow("empty") << QStringLiteral("   ") << QString();
    }

    void normalizeServer()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        if (expected.isEmpty()) {
            // The qualified name is required: inside the class, plain normalizeServer would find
            // this slot, which takes no argument.
            QCOMPARE(errorOf([&] { return ondrel::normalizeServer(input); }), QStringLiteral("invalid_server"));
        } else {
            QCOMPARE(ondrel::normalizeServer(input), expected);
        }
    }

    void clientServer_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("defaultServer");
        QTest::addColumn<QString>("expected");
        // A row fills either expected or error and leaves the other empty; the test picks its
        // branch by error.
        QTest::addColumn<QString>("error");

        const QString builtIn = builtInDefaultServer();
        // Expecting builtIn unchanged means the built-in default must already be in normalized
        // form.
        QTest::newRow("built-in default") << builtIn + QStringLiteral("/api/") << builtIn << builtIn << QString();
        QTest::newRow("loopback v4") << QStringLiteral("http://127.0.0.1:5000/api") << builtIn
                                     << QStringLiteral("http://127.0.0.1:5000") << QString();
        QTest::newRow("localhost upper case") << QStringLiteral("http://LOCALHOST:5000") << builtIn
                                              << QStringLiteral("http://localhost:5000") << QString();
        QTest::newRow("loopback v6") << QStringLiteral("http://[::1]:5000") << builtIn
                                     << QStringLiteral("http://[::1]:5000") << QString();
        QTest::newRow("other host") << QStringLiteral("https://example.com") << builtIn << QString()
                                    << QStringLiteral("kelvane_only");
        // Passes only while the built-in default is not this same address in normalized form.
        QTest::newRow("official host is not the default")
            << QStringLiteral("https://%1").arg(officialHost) << builtIn << QString() << QStringLiteral("kelvane_only");
        QTest::newRow("other loopback address")
            << QStringLiteral("http://127.0.0.2") << builtIn << QString() << QStringLiteral("kelvane_only");
        // The host is not loopback, so it can be accepted only by matching the default. The two
        // differ by a slash, which shows that the default is normalized before the comparison.
        QTest::newRow("run's default given with a trailing slash")
            << QStringLiteral("http://svc.test:81") << QStringLiteral("http://svc.test:81/")
            << QStringLiteral("http://svc.test:81") << QString();
        // Localhost would be allowed, yet the query still yields "invalid_server", so a permitted
        // host does not bypass the format checks.
        QTest::newRow("invalid before allowed")
            << QStringLiteral("http://localhost/?x") << builtIn << QString() << QStringLiteral("invalid_server");
    }

    void clientServer()
    {
        QFETCH(QString, input);
        QFETCH(QString, defaultServer);
        QFETCH(QString, expected);
        QFETCH(QString, error);
        if (error.isEmpty()) {
            QCOMPARE(ondrel::clientServer(input, defaultServer), expected);
        } else {
            QCOMPARE(errorOf([&] { return ondrel::clientServer(input, defaultServer); }), error);
        }
    }
};

// Runs without a GUI application object, so no display is needed. The .moc include after it
// supplies the meta-object code for a Q_OBJECT class defined in a .cpp file; without it the slots
// could not be found and linking would fail.
QTEST_GUILESS_MAIN(ServersTest)
#include "test_servers.moc"
