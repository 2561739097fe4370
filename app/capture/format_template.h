#pragma once

#include "capture/folder_scan.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace ondrel {

// A file-name glob of a format template: "*" is any run of characters, "?" one character, everything else is
// literal; the whole name must match, ignoring case.
class TemplateGlob final
{
public:
    explicit TemplateGlob(const QString &glob);

    bool matchesExactly(const QString &filename) const;

    // `encAsMp4` is the name to retry with when the file is an encrypted channel video (see encryptedChannelAsMp4).
    bool matches(const QString &filename, const std::optional<QString> &encAsMp4) const;

private:
    QRegularExpression expression;
    // Literal text before the first and after the last wildcard, kept when plain ASCII: an ASCII name that does not
    // start and end with them cannot match, which spares the expression for most names.
    QString head;
    QString tail;
    bool gated = false;
};

// For an ".enc" file whose built-in role is a channel video, its name with ".mp4" in place of ".enc", so that a
// template written for plain channel videos also accepts their encrypted form; none otherwise.
std::optional<QString> encryptedChannelAsMp4(const QString &filename);

struct TemplateRule
{
    QString role;
    std::vector<TemplateGlob> patterns;
    bool required = false;
    // Counts are checked only when the problems are listed, so a bad count type fails there and not in a scan.
    nlohmann::ordered_json minCount;
    nlohmann::ordered_json maxCount;
};

// A device's server format template ("data_format"), read once so that a scan does not rebuild its patterns for
// every file. Construction fails with FormatError when the template is malformed.
class FormatTemplate final
{
public:
    explicit FormatTemplate(const nlohmann::ordered_json &dataFormat);

    // The template's role of a file; FormatError when its patterns give two different roles.
    QString roleFor(const QString &filename) const;

    // Human-readable problems of `files` against the rules (Chinese only); empty when complete.
    QStringList problems(const std::vector<ScannedFile> &files) const;

    const std::vector<TemplateRule> &rules() const { return ruleList; }
    bool allowsExtraFiles() const { return allowExtraFiles; }

private:
    std::vector<TemplateRule> ruleList;
    bool allowExtraFiles = false;
};

bool templatePattern(const QString &filename, const QString &pattern);
QString templateRole(const QString &filename, const nlohmann::ordered_json &dataFormat);
QStringList templateProblems(const std::vector<ScannedFile> &files, const nlohmann::ordered_json &dataFormat);

} // namespace ondrel
