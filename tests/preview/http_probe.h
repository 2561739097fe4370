#pragma once

// A plain blocking HTTP/1.1 client for the preview server's tests: one request per connection, or a connection held
// open with its body unread.

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply
{
    // No complete response came: the connection was refused, reset or closed before the whole body.
    bool aborted = false;
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    QByteArray body;

    std::string header(const std::string &lowerName) const;
};

// "http://127.0.0.1:PORT/7" → port and target.
HttpReply httpRequest(const QString &url, const std::string &method, const HeaderList &headers);

// A GET whose response headers were read and whose body is left unread, so the server keeps streaming into full
// socket buffers until the connection is closed.
class HeldStream final
{
public:
    HeldStream(const QString &url, const HeaderList &headers);
    ~HeldStream();
    HeldStream(const HeldStream &) = delete;
    HeldStream &operator=(const HeldStream &) = delete;

    int status() const { return responseStatus; }
    // Reads the rest of the body; false when the connection ended before it was all there.
    bool readToEnd(std::size_t expectedBytes);
    void close();

    class Connection;

private:
    std::unique_ptr<Connection> connection;
    int responseStatus = 0;
};

} // namespace ondrel::testing
