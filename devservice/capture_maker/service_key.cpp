#include "service_key.h"

#include "core/errors.h"

#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace ondrel::dev {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::uint64_t maxKeyBytes = 64 * 1024;

net::ip::address loopbackAddress(const QUrl &url, const QString &serviceUrl)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return net::ip::address_v4::loopback();
    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(host.toStdString(), ec);
    if (ec || !address.is_loopback())
        throw ArgumentError(QStringLiteral("the service address must be on this machine (127.0.0.1): ") + serviceUrl);
    return address;
}

} // namespace

QByteArray fetchDevicePublicKey(const QString &serviceUrl, const QString &serial)
{
    const QUrl url(serviceUrl, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port() <= 0 || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        throw ArgumentError(QStringLiteral("the service address must be http://127.0.0.1:PORT/BASE: ") + serviceUrl);
    const tcp::endpoint endpoint(loopbackAddress(url, serviceUrl), static_cast<unsigned short>(url.port()));

    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const std::string target = (base + QStringLiteral("/_dev/devices/") +
                                QString::fromLatin1(QUrl::toPercentEncoding(serial)) + QStringLiteral("/public-key"))
                                   .toStdString();

    http::response_parser<http::string_body> parser;
    parser.body_limit(maxKeyBytes);
    try {
        net::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(endpoint);
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, url.authority().toStdString());
        request.set(http::field::connection, "close");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::read(stream, buffer, parser);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const boost::system::system_error &e) {
        throw FormatError(QStringLiteral("cannot fetch the device key from ") + serviceUrl + QStringLiteral(": ") +
                          QString::fromStdString(e.code().message()));
    }

    const auto &response = parser.get();
    const QByteArray body = QByteArray::fromStdString(response.body());
    if (response.result() != http::status::ok)
        throw FormatError(QStringLiteral("the service answered ") + QString::number(response.result_int()) +
                          QStringLiteral(" for the device key of ") + serial + QStringLiteral(": ") +
                          QString::fromUtf8(body.left(300)));
    if (!body.startsWith("-----BEGIN PUBLIC KEY-----"))
        throw FormatError(QStringLiteral("the service's answer for the device key of ") + serial +
                          QStringLiteral(" is not a public key"));
    return body;
}

} // namespace ondrel::dev
