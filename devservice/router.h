#pragma once

#include "http_types.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

using Handler = std::function<Response(Request &)>;
// Runs after the headers and before a streamed body is read; refuses by returning a response (or throwing
// HttpError), and the body is then read and dropped.
using Precheck = std::function<std::optional<Response>(Request &)>;

struct Route
{
    std::string method;
    std::vector<std::string> segments; // "{}" captures one segment
    Handler handle;
    bool streamsBody = false;
    Precheck precheck;
};

// Method and path dispatch over "/"-separated segments.
class Router final
{
public:
    // pattern like "/ondrel/api/collect/uploads/{}/files/{}/init"
    void add(const std::string &method, const std::string &pattern, Handler handler);
    void addStreaming(const std::string &method, const std::string &pattern, Precheck precheck, Handler handler);

    struct Match
    {
        const Route *route = nullptr;
        std::vector<std::string> params;
        bool pathKnown = false; // some route has this path with another method
    };
    Match match(const std::string &method, const std::string &path) const;

private:
    std::vector<Route> routes;
};

std::vector<std::string> splitPath(const std::string &path);
std::string percentDecode(const std::string &text, bool plusIsSpace);

} // namespace ondrel::dev
