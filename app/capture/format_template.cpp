/*
 * Compiles a JSON format template into rules of file-name globs, gives files their roles by it and
 * lists where a set of files departs from it. Construction checks the structure and builds the
 * expressions; after that a FormatTemplate is only read. roleFor matches a name against the rules
 * and falls back to the built-in roles, while problems starts from the roles already stored in the
 * files and checks key files, names and counts. In both, an encrypted channel video gets a second
 * try under its .mp4 name.
 */
#include "capture/format_template.h"

#include "capture/file_roles.h"
#include "core/errors.h"
#include "core/json_number.h"
#include "core/text.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ondrel {

namespace {

using Json = nlohmann::ordered_json;

// Literal characters are gathered and escaped as one run, so that a dot in a glob stays a dot:
// "cam*.mp4" becomes "cam", ".*" and "\.mp4" before the anchors go around it.
QString globToExpression(const QString &glob)
{
    QString expression;
    QString literal;
    const auto flushLiteral = [&] {
        expression += QRegularExpression::escape(literal);
        literal.clear();
    };
    for (const QChar c : glob) {
        if (c == QLatin1Char('*')) {
            flushLiteral();
            expression += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            flushLiteral();
            expression += QLatin1Char('.');
        } else {
            literal += c;
        }
    }
    flushLiteral();
    // \A...\z rather than ^...$: "$" would also accept a name that has one more trailing newline.
    return QRegularExpression::anchoredPattern(expression);
}

[[noreturn]] void malformed(const char *what)
{
    throw FormatError(QStringLiteral("格式模板无效: ") + QString::fromUtf8(what));
}

// An absent or null count gives `fallback`; an integral number gives itself; anything else is malformed.
std::optional<qint64> countValue(const Json &value, std::optional<qint64> fallback)
{
    if (value.is_null()) return fallback;
    if (const auto number = int64Value(value)) return *number;
    // A count above the signed range is more files than a folder can hold.
    if (value.is_number_unsigned()) return std::numeric_limits<qint64>::max();
    // A float passes only when whole: 3.0 gives 3, while 2.5 falls through to the error. The bound
    // of 9.0e18 lies below the largest qint64, about 9.22e18, so the cast cannot overflow.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18)
            return static_cast<qint64>(number);
    }
    malformed("min_count / max_count 必须是整数");
}

// A missing key and an explicit null end up the same, and countValue then uses its fallback for
// both.
Json memberOrNull(const Json &object, const char *key)
{
    return object.contains(key) ? object.at(key) : Json();
}

} // namespace

TemplateGlob::TemplateGlob(const QString &glob)
    : expression(globToExpression(glob),
                 QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption)
{
    const auto isWildcard = [](QChar c) { return c == QLatin1Char('*') || c == QLatin1Char('?'); };
    // For "cam?_*.mp4" head is "cam" and tail ".mp4"; last is a reverse iterator, whose base()
    // points just past the wildcard. Without a wildcard the searches run to the end and to the
    // start, so head and tail are both the whole glob.
    const auto first = std::find_if(glob.cbegin(), glob.cend(), isWildcard);
    const auto last = std::find_if(glob.crbegin(), glob.crend(), isWildcard);
    head = QString(glob.cbegin(), first - glob.cbegin());
    tail = QString(last.base(), glob.cend() - last.base());
    gated = isAscii(head) && isAscii(tail);
}

bool TemplateGlob::matchesExactly(const QString &filename) const
{
    // Only for ASCII on both sides is ASCII case-insensitive equality the expression's own caseless rule.
    if (gated && isAscii(filename) &&
        (!filename.startsWith(head, Qt::CaseInsensitive) || !filename.endsWith(tail, Qt::CaseInsensitive)))
        return false;
    // The two ends do not prove a match, as they may overlap: "aba" starts and ends as "ab*ba"
    // asks, yet the expression refuses it.
    return expression.match(filename).hasMatch();
}

bool TemplateGlob::matches(const QString &filename, const std::optional<QString> &encAsMp4) const
{
    if (matchesExactly(filename)) return true;
    return encAsMp4 && matchesExactly(*encAsMp4);
}

// The role comes from the built-in rules, so the result does not depend on a template. Lower case
// serves only the test; the stem keeps its spelling, and 4 is the length of ".enc".
std::optional<QString> encryptedChannelAsMp4(const QString &filename)
{
    if (!filename.toLower().endsWith(QLatin1String(".enc"))) return std::nullopt;
    const auto role = roleForFilename(filename);
    if (!role || !role->startsWith(QLatin1String("video_ch"))) return std::nullopt;
    return filename.left(filename.size() - 4) + QStringLiteral(".mp4");
}

FormatTemplate::FormatTemplate(const Json &dataFormat)
{
    if (!dataFormat.is_object()) malformed("data_format 不是对象");
    if (!dataFormat.contains("config") || !dataFormat.at("config").is_object()) malformed("缺少 config 对象");
    const Json &config = dataFormat.at("config");
    if (!config.contains("rules") || !config.at("rules").is_array()) malformed("config 缺少 rules 数组");
    // Only a JSON true counts; the string "true" or the number 1 leaves the flag false, as with
    // required below.
    allowExtraFiles = config.contains("allow_extra_files") && config.at("allow_extra_files") == Json(true);

    for (const Json &rule : config.at("rules")) {
        if (!rule.is_object()) malformed("规则不是对象");
        if (!rule.contains("role") || !rule.at("role").is_string()) malformed("规则缺少字符串 role");
        if (!rule.contains("patterns") || !rule.at("patterns").is_array()) malformed("规则缺少 patterns 数组");
        TemplateRule parsed;
        parsed.role = toQString(rule.at("role").get_ref<const std::string &>());
        for (const Json &pattern : rule.at("patterns")) {
            if (!pattern.is_string()) malformed("patterns 只能包含字符串");
            parsed.patterns.emplace_back(toQString(pattern.get_ref<const std::string &>()));
        }
        parsed.required = rule.contains("required") && rule.at("required") == Json(true);
        parsed.minCount = memberOrNull(rule, "min_count");
        parsed.maxCount = memberOrNull(rule, "max_count");
        ruleList.push_back(std::move(parsed));
    }
}

QString FormatTemplate::roleFor(const QString &filename) const
{
    const auto encAsMp4 = encryptedChannelAsMp4(filename);
    std::optional<QString> found;
    // Goes through the rules to the end rather than stopping at the first match, so that a
    // conflict is noticed. Two matching rules with the same role are no conflict.
    for (const TemplateRule &rule : ruleList) {
        for (const TemplateGlob &pattern : rule.patterns) {
            if (!pattern.matches(filename, encAsMp4)) continue;
            if (!found)
                found = rule.role;
            else if (*found != rule.role)
                throw FormatError(QStringLiteral("文件 ") + filename + QStringLiteral(" 匹配多个模板角色"));
            break;
        }
    }
    if (found) return *found;
    // No rule matched: the built-in role is next and "attachment" last, so a file the template
    // does not know still gets a role, which problems may then report as extra.
    return roleForFilename(filename).value_or(QStringLiteral("attachment"));
}

QStringList FormatTemplate::problems(const std::vector<ScannedFile> &files) const
{
    // A later rule of the same role replaces the earlier one but keeps the earlier one's place.
    QStringList roleOrder;
    QHash<QString, const TemplateRule *> ruleByRole;
    for (const TemplateRule &rule : ruleList) {
        if (!ruleByRole.contains(rule.role)) roleOrder.append(rule.role);
        ruleByRole.insert(rule.role, &rule);
    }

    QStringList problems;
    bool anyEncrypted = false;
    int keyFiles = 0;
    QHash<QString, qint64> counts;
    for (const ScannedFile &file : files) {
        const QString lower = file.filename.toLower();
        anyEncrypted = anyEncrypted || lower.endsWith(QLatin1String(".enc"));
        if (lower == QLatin1String("batch.key")) ++keyFiles;
        ++counts[file.role];
    }
    if (anyEncrypted && keyFiles != 1) problems.append(QStringLiteral("加密视频必须包含唯一的 batch.key"));

    for (const ScannedFile &file : files) {
        const TemplateRule *rule = ruleByRole.value(file.role, nullptr);
        if (rule == nullptr) {
            // A key file passes without a rule even when extra files are not allowed, as the check
            // above demands one beside encrypted videos.
            if (file.role != QLatin1String("encryption_key") && !allowExtraFiles)
                problems.append(QStringLiteral("模板不允许额外文件: ") + file.filename);
            continue;
        }
        // A rule without patterns puts no condition on names, only on the count.
        if (rule->patterns.empty()) continue;
        const auto encAsMp4 = encryptedChannelAsMp4(file.filename);
        const bool named = std::any_of(rule->patterns.begin(), rule->patterns.end(),
                                       [&](const TemplateGlob &p) { return p.matches(file.filename, encAsMp4); });
        if (!named)
            problems.append(QStringLiteral("文件 ") + file.filename + QStringLiteral(" 不符合 ") + file.role +
                            QStringLiteral(" 命名规则"));
    }

    for (const QString &role : roleOrder) {
        const TemplateRule &rule = *ruleByRole.value(role);
        const qint64 count = counts.value(role, 0);
        // With a fallback of 1 countValue cannot come back empty, so the dereference holds. A
        // malformed count throws here even when the role has no files.
        const qint64 min = *countValue(rule.minCount, 1);
        const std::optional<qint64> max = countValue(rule.maxCount, std::nullopt);
        // An optional role with no files is left alone, but once it has one the minimum applies:
        // with min_count 2 and one file it is reported.
        if ((rule.required || count > 0) && count < min)
            problems.append(role + QStringLiteral(" 至少") + QString::number(min) + QStringLiteral("个，当前") +
                            QString::number(count) + QStringLiteral("个"));
        if (max && count > *max)
            problems.append(role + QStringLiteral(" 最多") + QString::number(*max) + QStringLiteral("个，当前") +
                            QString::number(count) + QStringLiteral("个"));
    }
    return problems;
}

bool templatePattern(const QString &filename, const QString &pattern)
{
    return TemplateGlob(pattern).matches(filename, encryptedChannelAsMp4(filename));
}

// The whole template is checked at each call, so a malformed rule throws even when another rule
// would match the name.
QString templateRole(const QString &filename, const Json &dataFormat)
{
    return FormatTemplate(dataFormat).roleFor(filename);
}

QStringList templateProblems(const std::vector<ScannedFile> &files, const Json &dataFormat)
{
    return FormatTemplate(dataFormat).problems(files);
}

} // namespace ondrel
