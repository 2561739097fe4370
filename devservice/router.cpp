/*
 * Finds the handler for a method and path. Patterns are split once when they are added and request
 * paths when they are matched, both by splitPath, so the two sides follow the same slash rules.
 * Routes are tried in the order they were added, and the first full match wins.
 */
#include "router.h"

namespace ondrel::dev {

// Empty segments are dropped, so "/a//b/" gives "a" and "b", the same as "/a/b".
std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// Decodes in one pass: "%2B" gives a plus sign that is not then turned into a space. A malformed
// escape such as "%4g" is copied unchanged.
std::string percentDecode(const std::string &text, bool plusIsSpace)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void Router::add(const std::string &method, const std::string &pattern, Handler handler)
{
    routes.push_back(Route{method, splitPath(pattern), std::move(handler), false, {}});
}

void Router::addStreaming(const std::string &method, const std::string &pattern, Precheck precheck, Handler handler)
{
    routes.push_back(Route{method, splitPath(pattern), std::move(handler), true, std::move(precheck)});
}

Router::Match Router::match(const std::string &method, const std::string &path) const
{
    const std::vector<std::string> segments = splitPath(path);
    Match result;
    for (const Route &route : routes) {
        if (route.segments.size() != segments.size()) continue;
        std::vector<std::string> params;
        bool same = true;
        for (std::size_t i = 0; i < segments.size() && same; ++i) {
            if (route.segments[i] == "{}")
                params.push_back(segments[i]);
            else
                same = route.segments[i] == segments[i];
        }
        if (!same) continue;
        // Lets the caller tell a wrong method from an unknown path; the search goes on, since a
        // later route may fit both.
        if (route.method != method) {
            result.pathKnown = true;
            continue;
        }
        // Points into routes, so adding a route later may leave it dangling.
        result.route = &route;
        result.params = std::move(params);
        return result;
    }
    return result;
}

} // namespace ondrel::dev
