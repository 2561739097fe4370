/*
 * Turns a typed service address into one canonical string, so that two spellings of the same
 * service compare equal, and decides which addresses a client may use. Normalizing first rejects
 * malformed or ambiguous input by throwing, then rebuilds the address from its parsed scheme,
 * host, port and path. The client check runs both the given text and the default through it before
 * comparing them.
 */
#include "core/servers.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QUrl>

namespace ondrel {
namespace {

[[noreturn]] void rejectServer()
{
    throw ServerAddressError(ServerAddressError::Rejection::invalidServer);
}

int defaultPortFor(const QString &scheme)
{
    // Anything but https gets 80, which is right because callers have already limited the scheme
    // to http and https.
    return scheme == QLatin1String("https") ? 443 : 80;
}

bool hasOnlyWellFormedEscapes(const QString &text)
{
    auto isHex = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != u'%') continue;
        // The bounds test comes first so that a cut-off escape at the end, such as "%4", is
        // refused without reading past the text.
        if (i + 2 >= text.size() || !isHex(text.at(i + 1)) || !isHex(text.at(i + 2))) return false;
        i += 2;
    }
    return true;
}

// "host:port" pairs of the two further known service hosts.
bool isKnownHostWithPort(const QString &host, int port)
{
    for (const char *known : {ONDREL_KNOWN_HOST_A, ONDREL_KNOWN_HOST_B}) {
        const QString entry = QString::fromLatin1(known).toLower();
        const auto colon = entry.lastIndexOf(u':');
        // An entry lacking a host or a colon is skipped. An unreadable port becomes 0, which
        // cannot match because the caller passes a positive port.
        if (colon > 0 && entry.left(colon) == host && entry.mid(colon + 1).toInt() == port) return true;
    }
    return false;
}

} // namespace

QString builtInDefaultServer()
{
    return QStringLiteral(ONDREL_DEFAULT_SERVER);
}

bool isLoopbackHost(const QString &host)
{
    // An exact, case-sensitive match on three spellings; other addresses in the 127 range do not
    // count.
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

QString normalizeServer(const QString &text)
{
    static const QRegularExpression whitespaceOrBackslash(QStringLiteral("\\s|\\\\"));
    static const QRegularExpression trailingSlashes(QStringLiteral("/+$"));

    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !url.isValid() || url.isRelative()) rejectServer();

    const QString scheme = url.scheme().toLower();
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty()) rejectServer();
    // The second test looks at the raw text between the second and third slash, which catches an
    // "@" with an empty user name that userInfo() reports as empty.
    if (!url.userInfo().isEmpty() || trimmed.section(u'/', 2, 2).contains(u'@')) rejectServer();

    const int explicitPort = url.port();
    // port() gives -1 when none was written, so a missing port passes while an explicit 0 does
    // not.
    if (explicitPort == 0 || explicitPort > 65535) rejectServer();
    if (url.hasQuery() || url.hasFragment()) rejectServer();
    if (trimmed.contains(whitespaceOrBackslash)) rejectServer();

    if (!hasOnlyWellFormedEscapes(trimmed)) rejectServer();
    // Escapes that decode to invalid UTF-8 are as malformed as broken ones.
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString decoded = utf8.decode(QByteArray::fromPercentEncoding(trimmed.toUtf8()));
    if (utf8.hasError()) rejectServer();
    // Splitting the decoded text also catches dot segments written as escapes, such as "%2e%2e".
    for (const QString &segment : decoded.split(u'/')) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) rejectServer();
    }

    QString path = url.path(QUrl::FullyEncoded);
    // Slashes go first so the suffix test sees the real end: "/x/api/" becomes "/x/api", then
    // "/x". An "/api/" still inside the path, as in "/api/v1", is refused.
    path.remove(trailingSlashes);
    if (path.endsWith(QLatin1String("/api"))) path.chop(4);
    if (path.contains(QLatin1String("/api/"))) rejectServer();

    const int effectivePort = explicitPort > 0 ? explicitPort : defaultPortFor(scheme);
    const bool officialHost = host == QString::fromLatin1(ONDREL_OFFICIAL_HOST).toLower();
    // Runs after the "/api" suffix is cut, so a bare host and host plus "/api" end up the same.
    // The official host matches on any port, the known ones only on their listed port.
    if (path.isEmpty() && (officialHost || isKnownHostWithPort(host, effectivePort))) path = QStringLiteral("/ondrel");

    // host() returns an IPv6 address without brackets, so "::1" must become "[::1]" to keep its
    // colons apart from the port.
    QString result = scheme + QLatin1String("://") + (host.contains(u':') ? u'[' + host + u']' : host);
    // Port 443 is dropped for https but kept for http.
    if (explicitPort > 0 && explicitPort != defaultPortFor(scheme)) result += u':' + QString::number(explicitPort);
    return result + path;
}

QString clientServer(const QString &text, const QString &defaultServer)
{
    // Outside the try block, so bad input reaches the caller as an error, while a bad default is
    // tolerated below.
    const QString normalized = normalizeServer(text);
    QString canonicalDefault = defaultServer;
    try {
        canonicalDefault = normalizeServer(defaultServer);
    } catch (const FormatError &) {
        // An unreadable default matches nothing but itself.
    }
    if (normalized == canonicalDefault) return normalized;
    // Only the host is compared, so a loopback service may use any port and path.
    if (isLoopbackHost(QUrl(normalized).host())) return normalized;
    throw ServerAddressError(ServerAddressError::Rejection::kelvaneOnly);
}

} // namespace ondrel
