/*
 * Implements the login, logout, whoami and labels commands. Each one parses its arguments against
 * a syntax table, opens a CliRun and drives the asynchronous calls of that run's AppState to their
 * end with runToEnd, then turns the outcome into an exit status. Results and help go to `out`,
 * while prompts, notices and errors go to `err`, so piped output holds only data. Login parses and
 * opens the run itself because it needs an option set in between; the other three go through
 * start(). The run must stay alive as long as the AppState reference taken from it.
 */
#include "account_commands.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "cli_run.h"
#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "terminal.h"
#include "terminal_text.h"
#include "token_storage.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace ondrel::cli {
namespace {

using Json = nlohmann::ordered_json;

// ---- Arguments ----------------------------------------------------------------------------------------------

struct CommandSyntax
{
    // Matched against the whole argument, dashes included, so a flag given as `--json=1` is
    // rejected as an unknown option.
    QStringList flags;        // options without a value
    // Accepted both as `--account NAME` and as `--account=NAME`.
    QStringList valueOptions; // options that take one
    const char *usageZh;
    const char *usageEn;
    const char *helpZh;
    const char *helpEn;
};

// The outcome of a successful parse. Keys keep their leading dashes, so lookups must spell the
// option as the syntax table does, for example has("--json").
struct Parsed
{
    QSet<QString> flags;
    // An option given twice keeps its last value, because insert replaces the earlier one.
    QHash<QString, QString> values;
    // Set by --help or -h, which every command accepts without listing it in its syntax.
    bool help = false;

    bool has(const char *flag) const { return flags.contains(QLatin1String(flag)); }
    // An absent option gives nothing rather than an empty string. A present one is never empty,
    // since parse refuses empty values, so callers can test for presence alone.
    std::optional<QString> value(const char *option) const
    {
        const auto it = values.constFind(QLatin1String(option));
        return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
};

// Writes the problem first and the one-line usage under it, without the long help text.
void printUsageError(const CommandSyntax &syntax, const QString &problem, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    err << problem << QLatin1Char('\n') << tr2(zh, syntax.usageZh, syntax.usageEn) << QLatin1Char('\n');
}

// Nothing after printing the problem with the usage line; the caller exits with 2.
std::optional<Parsed> parse(const QStringList &arguments, const CommandSyntax &syntax, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    Parsed parsed;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Help does not stop the parsing: a wrong argument after it still ends in a usage error
        // with status 2 instead of the help with status 0.
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            parsed.help = true;
            continue;
        }
        // Only the first equals sign splits. `--account=a=b` gives the name `--account` and the
        // value `a=b`, and an argument that begins with the sign is not split at all.
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        const QString name = equals > 0 ? argument.left(equals) : argument;
        if (argument.startsWith(QLatin1Char('-')) && syntax.valueOptions.contains(name)) {
            QString value;
            if (equals > 0) {
                value = argument.mid(equals + 1);
            } else if (i + 1 < arguments.size()) {
                // Consumes the next argument whatever it looks like, so `--account --json` stores
                // `--json` as the account and sets no flag. The increment keeps the loop from
                // reading that argument a second time.
                value = arguments.at(++i);
            }
            // Covers three cases at once: `--account=` with nothing behind it, an empty string as
            // the next argument, and the option standing last on the line.
            if (value.isEmpty()) {
                printUsageError(syntax, name + tr2(zh, " 需要一个值", " needs a value"), err);
                return std::nullopt;
            }
            parsed.values.insert(name, value);
        } else if (syntax.flags.contains(argument)) {
            // Reached only with the full argument, so the split name above plays no part for
            // flags.
            parsed.flags.insert(argument);
        } else if (argument.startsWith(QLatin1Char('-'))) {
            printUsageError(syntax, tr2(zh, "未知参数: ", "Unknown option: ") + argument, err);
            return std::nullopt;
        } else {
            // No command here takes positional arguments, so anything without a leading dash, the
            // empty string included, ends up here.
            printUsageError(syntax, tr2(zh, "多余的参数: ", "Unexpected argument: ") + argument, err);
            return std::nullopt;
        }
    }
    return parsed;
}

// Requested help goes to `out`, unlike usage problems. The help texts carry their own final
// newline, so none is added here.
void printHelp(const CommandSyntax &syntax, QTextStream &out)
{
    const bool zh = terminalIsChinese();
    out << tr2(zh, syntax.usageZh, syntax.usageEn) << QStringLiteral("\n\n") << tr2(zh, syntax.helpZh, syntax.helpEn);
}

// ---- Terminal input -----------------------------------------------------------------------------------------

// One line of standard input without its line end; nothing at the end of the input.
std::optional<QString> readLine()
{
    std::string line;
    // A last line without a line end still counts as a line. Only an input that is already at its
    // end gives nothing, which lets callers tell it from an empty answer.
    if (!std::getline(std::cin, line)) return std::nullopt;
    // Input with Windows line ends leaves a carriage return behind, which would otherwise become
    // part of a password or code.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromStdString(line);
}

// Asks on `err` so that the question stays visible, and out of the data, when standard output is
// redirected.
std::optional<QString> prompt(const QString &question, QTextStream &err)
{
    err << question;
    // The question has no line end and sits in the stream's buffer; without the flush the command
    // would wait for input before showing it.
    err.flush();
    std::optional<QString> line = readLine();
    // Piped answers are not echoed: end the prompt's line so the next message starts on its own.
    if (!stdinIsTerminal()) err << QLatin1Char('\n');
    return line;
}

#ifndef _WIN32
// A Ctrl-C at the password prompt must not leave the terminal without echo.
termios savedTerminal{};

// Puts the echo back and then lets the signal end the process as it normally would, so the calling
// shell sees a death by that signal. The handler must be reset to the default before raising, or
// the raised signal would land here again. It relies on savedTerminal having been filled before
// the handler was installed.
extern "C" void restoreEchoAndDie(int signalNumber)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}
#endif

// Reads one line with echo off when standard input is a terminal.
std::optional<QString> promptHidden(const QString &question, QTextStream &err)
{
    // Without a terminal there is no echo to turn off and no terminal mode to change, so piped
    // input takes the ordinary path.
    if (!stdinIsTerminal()) return prompt(question, err);
    err << question;
    err.flush();
#ifdef _WIN32
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // True only when the mode was read and then changed, so the restore below never writes a mode
    // that was not read.
    const bool changed = GetConsoleMode(input, &mode) && SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
    std::optional<QString> line = readLine();
    if (changed) SetConsoleMode(input, mode);
#else
    // Must come before the handlers are installed, since they write savedTerminal back to the
    // terminal. If the settings cannot be read, the line is read with handlers and echo left
    // alone.
    const bool changed = tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    struct sigaction previousInt
    {
    }, previousTerm{}, previousHup{};
    if (changed) {
        struct sigaction restoring
        {
        };
        restoring.sa_handler = restoreEchoAndDie;
        sigemptyset(&restoring.sa_mask);
        // The handlers go in before echo is turned off. In the other order, a signal arriving in
        // between would kill the process and leave the terminal silent.
        sigaction(SIGINT, &restoring, &previousInt);
        sigaction(SIGTERM, &restoring, &previousTerm);
        sigaction(SIGHUP, &restoring, &previousHup);
        termios silent = savedTerminal;
        // Clears only the echo bit. The terminal still delivers whole lines and turns Ctrl-C into
        // a signal, which readLine and the handlers depend on.
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt
        // do not become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::optional<QString> line = readLine();
    if (changed) {
        // Echo returns before the previous handlers do, the reverse of the setup, so a signal at
        // any point in between still finds either a handler that restores echo or echo already on.
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
        sigaction(SIGHUP, &previousHup, nullptr);
    }
#endif
    // The user's Enter was not echoed.
    err << QLatin1Char('\n');
    err.flush();
    return line;
}

// ---- Shared pieces ------------------------------------------------------------------------------------------

QString versionStatusText(const AppState &state);

// Why a signed-in command cannot go on, on `err`.
void explainNotSignedIn(const AppState &state, QTextStream &err)
{
    // Picks one reason in order of precedence: a version check that blocks the account hides the
    // session notice. The advice to sign in is a separate test on the token, because a kept token
    // can exist while the account does not count as signed in, and then a new login is not what is
    // needed.
    const bool zh = terminalIsChinese();
    const VersionStatus status = state.versionStatus();
    if (status == VersionStatus::upgradeRequired || status == VersionStatus::unavailable) {
        // Signing in again would not help; a kept session comes back once the check passes.
        err << versionStatusText(state) << QLatin1Char('\n');
        if (status == VersionStatus::unavailable) {
            err << tr2(zh, "连接服务端并完成版本检查后才能继续。登录信息和上传队列已保留。",
                       "Connect to the service and complete the version check to continue. Your session and upload "
                       "queue are retained.")
                << QLatin1Char('\n');
        }
    } else if (state.sessionNotice()) {
        err << *state.sessionNotice() << QLatin1Char('\n');
    }
    if (state.token().isEmpty())
        err << tr2(zh, "未登录，请先运行 ondrel login\n", "Not signed in. Run ondrel login first.\n");
}

// Fixed keys for the JSON output, independent of the terminal's language. They keep apart
// `unchecked` and `checking`, which the readable text merges.
QString versionStatusKey(VersionStatus status)
{
    switch (status) {
    case VersionStatus::unchecked:
        return QStringLiteral("unchecked");
    case VersionStatus::checking:
        return QStringLiteral("checking");
    case VersionStatus::allowed:
        return QStringLiteral("allowed");
    case VersionStatus::upgradeRequired:
        return QStringLiteral("upgrade_required");
    case VersionStatus::unavailable:
        return QStringLiteral("unavailable");
    }
    return {};
}

// The readable counterpart of versionStatusKey, without a line end, used both as a table cell and
// as an error line.
QString versionStatusText(const AppState &state)
{
    const bool zh = terminalIsChinese();
    // An unknown minimum becomes an empty string, so the sentences below are still built, only
    // without a number.
    const QString minimum = state.minimumVersion().value_or(QString());
    switch (state.versionStatus()) {
    case VersionStatus::unchecked:
    case VersionStatus::checking:
        return tr2(zh, "未检查", "not checked");
    case VersionStatus::allowed:
        return tr2(zh, "已通过（服务端最低支持 ", "allowed (minimum supported: ") + minimum + QStringLiteral(")");
    case VersionStatus::upgradeRequired:
        return tr2(zh, "请升级上传工具。", "Update uploader to continue. ") +
               (zh ? QStringLiteral("当前版本 ") + clientVersion() + QStringLiteral("，服务端最低支持 ") + minimum +
                         QStringLiteral("。升级后才能继续使用。")
                   : QStringLiteral("Current version: ") + clientVersion() + QStringLiteral(". Minimum supported: ") +
                         minimum + QStringLiteral(". Update before continuing.")) +
               QLatin1Char(' ') + state.uploaderDownloadUrl();
    case VersionStatus::unavailable:
        return tr2(zh, "无法检查支持的版本", "Unable to check supported version");
    }
    return {};
}

// Writes with an indent of two and leaves non-ASCII characters unescaped. The replace handler
// matters: with the default one, dump throws on invalid UTF-8, while here the bad bytes become
// replacement characters and the command still prints.
void printJson(const Json &value, QTextStream &out)
{
    out << QString::fromStdString(value.dump(2, ' ', false, Json::error_handler_t::replace)) << QLatin1Char('\n');
}

// Goes through UTF-8, the encoding the JSON library expects for its strings.
Json text(const QString &value)
{
    return value.toStdString();
}

// Null when the account is signed out or the value is absent.
Json textOrNull(bool present, const QString &value)
{
    return present ? text(value) : Json();
}

// ---- Commands -----------------------------------------------------------------------------------------------

const CommandSyntax loginSyntax{
    {QStringLiteral("--password-stdin"), QStringLiteral("--insecure-storage")},
    {QStringLiteral("--account"), QStringLiteral("--phone")},
    "用法: ondrel login [--service 地址] [--account 账号 | --phone 手机号] [--password-stdin] [--insecure-storage]",
    "Usage: ondrel login [--service URL] [--account NAME | --phone NUMBER] [--password-stdin] [--insecure-storage]",
    "用账号和密码登录（未给出时会询问，密码不回显），或用 --phone 以短信验证码登录。\n"
    "  --password-stdin     从标准输入读取一行作为密码（需同时给出 --account）\n"
    "  --insecure-storage   本机没有钥匙串时，把令牌保存在仅你可读的文件中\n"
    "登录信息保存在钥匙串中，之后的命令都会使用它。\n"
    "\n"
    "示例: printf '%s\\n' \"$PASSWORD\" | ondrel login --account collector --password-stdin\n",
    "Signs in with account and password (asked for when not given; the password is not echoed), or with an SMS\n"
    "code with --phone.\n"
    "  --password-stdin     read the password from one line of standard input (needs --account)\n"
    "  --insecure-storage   on a machine without a keychain, keep the token in a file only you can read\n"
    "The sign-in is kept in the keychain and every later command uses it.\n"
    "\n"
    "Example: printf '%s\\n' \"$PASSWORD\" | ondrel login --account collector --password-stdin\n",
};

// Both lists are empty, so apart from the service option and help, any argument is a usage error.
const CommandSyntax logoutSyntax{
    {},
    {},
    "用法: ondrel logout [--service 地址]",
    "Usage: ondrel logout [--service URL]",
    "退出登录，并从钥匙串和令牌文件中删除登录信息。上传队列保留。\n"
    "\n"
    "示例: ondrel logout\n",
    "Signs out and removes the token from the keychain and from the token file. The upload queue is kept.\n"
    "\n"
    "Example: ondrel logout\n",
};

// Only the flag is listed; the service option in the usage line is taken out by readArguments
// before this table is consulted.
const CommandSyntax whoamiSyntax{
    {QStringLiteral("--json")},
    {},
    "用法: ondrel whoami [--service 地址] [--json]",
    "Usage: ondrel whoami [--service URL] [--json]",
    "显示当前账号、角色、组织、服务地址和版本检查结果。未登录时退出码为 2。\n"
    "  --json   以 JSON 输出\n"
    "\n"
    "示例: ondrel whoami --json\n",
    "Shows the signed-in account, role, organization, service address and version check. Exits with 2 when no\n"
    "account is signed in.\n"
    "  --json   print JSON\n"
    "\n"
    "Example: ondrel whoami --json\n",
};

// The JSON fields named in the help text are the keys written by runLabelsCommand, so the two must
// change together.
const CommandSyntax labelsSyntax{
    {QStringLiteral("--json")},
    {},
    "用法: ondrel labels [--service 地址] [--json]",
    "Usage: ondrel labels [--service URL] [--json]",
    "列出可用的标签及其 ID（按层级缩进），上传时用 --label 指定其中一个二级或三级标签。\n"
    "  --json   以 JSON 数组输出（id、title、name、level、parent_id）\n"
    "\n"
    "示例: ondrel labels --json\n",
    "Lists the labels you can file uploads under, with their ids, indented by level; pass a level 2 or 3 label\n"
    "to upload with --label.\n"
    "  --json   print a JSON array (id, title, name, level, parent_id)\n"
    "\n"
    "Example: ondrel labels --json\n",
};

// Nothing when the command goes on; otherwise its exit status, after the help or the usage problem.
std::optional<int> readArguments(const QStringList &arguments, const CommandSyntax &syntax, Parsed &parsed,
                                 RunOptions &options, QTextStream &out, QTextStream &err)
{
    // Works on a copy because the service option has to be taken out first: it is in no syntax
    // table, and parse would reject it as unknown.
    QStringList rest = arguments;
    if (!takeServiceOption(rest, options, err)) return 2;
    std::optional<Parsed> result = parse(rest, syntax, err);
    if (!result) return 2;
    // Handed over before the help test, so the caller's `parsed` is filled even when the command
    // ends with the help.
    parsed = std::move(*result);
    if (!parsed.help) return std::nullopt;
    printHelp(syntax, out);
    return 0;
}

// Reads the arguments and opens the run. Sets `status` and returns null when the command is over.
std::unique_ptr<CliRun> start(const QStringList &arguments, const CommandSyntax &syntax, Parsed &parsed,
                              QTextStream &out, QTextStream &err, int &status)
{
    RunOptions options;
    if (const std::optional<int> done = readArguments(arguments, syntax, parsed, options, out, err)) {
        status = *done;
        return nullptr;
    }
    // Set before opening so that a null run already comes with its exit status. When a run is
    // returned, this value means nothing and the command chooses its own.
    status = 2;
    return CliRun::open(options, err);
}

// Ends a login whose token would not survive this process. Called before signing in, when no
// keychain is found, and again after it, when the token cannot be read back.
int keptNothing(CliRun &run, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    err << tr2(zh,
               "本机没有可用的钥匙串，登录信息无法保存，因此没有登录。如需把令牌保存在仅你可读的文件中，请加上 "
               "--insecure-storage 重新登录。\n",
               "No keychain is available on this machine, so the sign-in cannot be kept and nothing was stored. To "
               "keep the token in a file only you can read, sign in again with --insecure-storage.\n");
    // The message promises that nothing was stored, so a session that is signed in at this point
    // is ended too.
    if (run.state().signedIn()) runToEnd(run.state().logout());
    return 2;
}

} // namespace

// Runs in a fixed order: check the options, open the run, make sure a token can be kept, sign in
// by SMS code or password, then read the token back. Every failure returns 2.
int runLoginCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    Parsed parsed;
    RunOptions options;
    if (const std::optional<int> done = readArguments(arguments, loginSyntax, parsed, options, out, err)) return *done;
    const std::optional<QString> account = parsed.value("--account");
    const std::optional<QString> phone = parsed.value("--phone");
    const bool passwordFromStdin = parsed.has("--password-stdin");
    if (account && phone) {
        printUsageError(loginSyntax, tr2(zh, "--account 与 --phone 只能选一个", "Give --account or --phone, not both"),
                        err);
        return 2;
    }
    // Without an account the name prompt would read standard input first and take the password
    // line as the user name.
    if (passwordFromStdin && !account) {
        printUsageError(loginSyntax,
                        tr2(zh, "--password-stdin 需要同时给出 --account", "--password-stdin needs --account"), err);
        return 2;
    }
    // Has to be set before the run is opened, because the options are handed over there.
    options.insecureStorage = parsed.has("--insecure-storage");

    const std::unique_ptr<CliRun> run = CliRun::open(options, err);
    if (!run) return 2;
    AppState &state = run->state();
    // Asked before the password: a sign-in that cannot be kept is not worth typing it.
    if (!options.insecureStorage && runToEnd(keychainMissing(run->profile()))) return keptNothing(*run, err);

    std::optional<QString> message;
    // Both branches leave `message` empty on success and set to the text to show on refusal, so
    // the handling after them is shared.
    if (phone) {
        const QString number = phone->trimmed();
        if (number.isEmpty()) {
            err << tr2(zh, "请填写手机号\n", "Enter a phone number\n");
            return 2;
        }
        ApiSettings settings;
        settings.defaultServer = state.defaultServer();
        std::optional<QString> devCode;
        try {
            // Requested before any prompt, so a refused number ends the command before the user is
            // asked for a code that was never sent.
            devCode = runToEnd(OndrelApi::requestOtp(state.server(), number, QStringLiteral("login"), settings));
        } catch (const std::exception &) {
            err << describe(std::current_exception()) << QLatin1Char('\n');
            return 2;
        }
        QString question = tr2(zh, "验证码", "Code");
        if (devCode) {
            // The development service tells the code; Enter takes it, as the login screen fills it in.
            err << tr2(zh, "开发验证码", "Dev code") << QLatin1Char(' ') << *devCode << QLatin1Char('\n');
            question += QStringLiteral(" [") + *devCode + QLatin1Char(']');
        }
        // The end of the input counts as an empty answer. With a development code `1234` the
        // prompt reads `Code [1234]: `, and Enter, blanks or the end of the input all submit 1234.
        QString code = prompt(question + QStringLiteral(": "), err).value_or(QString()).trimmed();
        if (code.isEmpty() && devCode) code = *devCode;
        message = runToEnd(state.loginPhone(number, code));
    } else {
        QString name = account.value_or(QString());
        if (!account) name = prompt(tr2(zh, "手机号或用户名: ", "Phone or username: "), err).value_or(QString());
        // The password is passed on exactly as read, without trimming, since spaces may belong to
        // it. The end of the input gives an empty password.
        const QString password = passwordFromStdin
                                     ? readLine().value_or(QString())
                                     : promptHidden(tr2(zh, "密码: ", "Password: "), err).value_or(QString());
        message = runToEnd(state.login(name, password));
    }
    if (message) {
        err << *message << QLatin1Char('\n');
        return 2;
    }

    // Read back as the next command will: a keychain that took the write into run-only memory kept nothing.
    if (runToEnd(storedToken(run->profile())) != state.token()) return keptNothing(*run, err);
    err << tr2(zh, "已登录: ", "Signed in: ") << state.signedInLabel() << QLatin1Char('\n');
    const QString tokenFile = tokenFilePath(run->profile());
    // Tests for the file instead of the option, so the warning depends on what is really on disk.
    if (QFileInfo::exists(tokenFile)) {
        err << tr2(zh, "警告: 登录令牌以明文保存在仅你可读的文件中: ",
                   "Warning: the sign-in token is stored unencrypted in a file only you can read: ")
            << tokenFile << QLatin1Char('\n');
    }
    return 0;
}

// Does not ask whether an account is signed in: a leftover token is removed even when the session
// could not be restored. Status 1 means the sign-out was not completed as asked, 2 that the
// command could not start.
int runLogoutCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    Parsed parsed;
    int status = 2;
    const std::unique_ptr<CliRun> run = start(arguments, logoutSyntax, parsed, out, err, status);
    if (!run) return status;
    AppState &state = run->state();
    // Checked before anything is changed, so a refused sign-out leaves session and token as they
    // were.
    if (state.hasActiveTransfers()) {
        err << tr2(zh, "请先暂停上传，等待传输停止后再退出登录\n",
                   "Pause uploads and wait for transfers to stop before signing out\n");
        return 1;
    }
    try {
        runToEnd(state.logout());
        // A second step after the state's own sign-out; both must finish before success is
        // reported.
        runToEnd(forgetStoredToken(run->profile()));
    } catch (const std::exception &) {
        err << tr2(zh, "已退出登录，但无法删除保存的令牌: ", "Signed out, but the stored token could not be removed: ")
            << describe(std::current_exception()) << QLatin1Char('\n');
        return 1;
    }
    err << tr2(zh, "已退出登录\n", "Signed out\n");
    return 0;
}

// Prints what is known in either case and tells the two apart by status, 0 when signed in and 2
// when not, so scripts can test the status without reading the output.
int runWhoamiCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    Parsed parsed;
    int status = 2;
    const std::unique_ptr<CliRun> run = start(arguments, whoamiSyntax, parsed, out, err, status);
    if (!run) return status;
    const AppState &state = run->state();
    const bool signedIn = state.signedIn();
    if (parsed.has("--json")) {
        const std::optional<QString> &notice = state.sessionNotice();
        const std::optional<QString> &minimum = state.minimumVersion();
        // The ordered JSON type keeps the keys in the order written here. All keys are present
        // even when signed out; the account fields are then null, while service and versions keep
        // their values.
        printJson(
            Json{
                {"signed_in", signedIn},
                {"account", textOrNull(signedIn, state.accountDisplay())},
                {"display_name", textOrNull(signedIn, state.displayName())},
                {"role", textOrNull(signedIn, state.role())},
                {"organization", textOrNull(signedIn, state.organizationName())},
                {"service", text(state.server())},
                {"version_status", text(versionStatusKey(state.versionStatus()))},
                {"minimum_version", textOrNull(minimum.has_value(), minimum.value_or(QString()))},
                {"client_version", text(clientVersion())},
                {"session_notice", textOrNull(notice.has_value(), notice.value_or(QString()))},
            },
            out);
        // Nothing is explained on `err` in this mode, because the version status and session
        // notice are already in the object.
        return signedIn ? 0 : 2;
    }
    // An empty value is shown as a dash, so an account without an organization still gets a
    // complete row.
    const auto row = [&out](const QString &label, const QString &value) {
        out << padToWidth(label, 14) << (value.isEmpty() ? QStringLiteral("—") : value) << QLatin1Char('\n');
    };
    if (signedIn) {
        row(tr2(zh, "账号", "Account"), state.signedInLabel());
        row(tr2(zh, "角色", "Role"), state.role());
        row(tr2(zh, "组织", "Organization"), state.organizationName());
    }
    // Printed for signed-out users as well, since the address and the version check are often what
    // explains the missing session.
    row(tr2(zh, "服务", "Service"), state.server());
    row(tr2(zh, "版本检查", "Version"), versionStatusText(state));
    if (!signedIn) {
        explainNotSignedIn(state, err);
        return 2;
    }
    return 0;
}

// Prints the labels either as a flat JSON array in the service's order or as an indented tree.
// Status 2 means not signed in, 1 that loading failed, and an empty list is a success.
int runLabelsCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    Parsed parsed;
    int status = 2;
    const std::unique_ptr<CliRun> run = start(arguments, labelsSyntax, parsed, out, err, status);
    if (!run) return status;
    AppState &state = run->state();
    if (!state.signedIn()) {
        explainNotSignedIn(state, err);
        return 2;
    }
    std::vector<SelectableLabel> labels;
    try {
        labels = runToEnd(state.loadLabels());
    } catch (const std::exception &) {
        err << describe(std::current_exception()) << QLatin1Char('\n');
        return 1;
    }
    // Comes before the test for an empty list, so a script gets `[]` rather than a sentence on
    // `err` and no output.
    if (parsed.has("--json")) {
        Json array = Json::array();
        for (const SelectableLabel &label : labels) {
            array.push_back(Json{
                {"id", label.id},
                {"title", text(label.title)},
                {"name", text(label.name)},
                {"level", label.level},
                {"parent_id", label.parentId ? Json(*label.parentId) : Json()},
            });
        }
        printJson(array, out);
        return 0;
    }
    if (labels.empty()) {
        err << tr2(zh, "暂无可用标签，请联系管理员\n", "No active labels. Contact an administrator\n");
        return 0;
    }
    // Children under their parent, in the service's order; a label whose parent is not listed starts a tree.
    QSet<qint64> ids;
    // Holds pointers into `labels`, which must not be changed or moved while the map is in use.
    // Entries with the same key stay in insertion order, which is what keeps siblings in the
    // service's order.
    std::multimap<qint64, const SelectableLabel *> children;
    for (const SelectableLabel &label : labels)
        ids.insert(label.id);
    // Needs the complete id set from the loop above, because a child may be listed before its
    // parent. A label that names itself as parent is left out and treated as a root.
    for (const SelectableLabel &label : labels) {
        if (label.parentId && ids.contains(*label.parentId) && *label.parentId != label.id)
            children.emplace(*label.parentId, &label);
    }
    // The longest id sets the column: ids 7 and 120 give a width of 3, so 7 is printed with two
    // spaces before it.
    int idWidth = 0;
    for (const SelectableLabel &label : labels)
        idWidth = std::max(idWidth, static_cast<int>(QString::number(label.id).size()));
    // Shared by both printing passes, which is why the second one adds only what the first did not
    // reach. It also means that an id listed twice is printed once.
    QSet<qint64> printed;
    // A lambda cannot name itself, so it receives itself as `self` to recurse. Depth 0 puts two
    // spaces between id and name, depth 1 four and depth 2 six.
    const auto print = [&](const auto &self, const SelectableLabel &label, int depth) -> void {
        if (printed.contains(label.id)) return; // a cycle in the service's data must not loop forever
        // Recorded before the children are visited; done afterwards, a cycle would come back to
        // this label and find it still unprinted.
        printed.insert(label.id);
        // Ids in one right-aligned column for scripts; names indented by their depth in the tree.
        out << QString::number(label.id).rightJustified(idWidth) << QString(2 + depth * 2, QLatin1Char(' '))
            << label.name;
        // The title is added only when it tells more than the name already does.
        if (!label.title.isEmpty() && label.title != label.name) out << QStringLiteral("  (") << label.title << ')';
        out << QLatin1Char('\n');
        const auto [first, last] = children.equal_range(label.id);
        for (auto it = first; it != last; ++it)
            self(self, *it->second, depth + 1);
    };
    // The condition is the exact opposite of the one that filled `children`, so each label is
    // either a root or someone's child. With labels 1, 2 under 1, and 3 under an unlisted 9, the
    // roots are 1 and 3. If 1 and 2 name each other, neither is a root, and the last pass prints 1
    // with 2 indented below it.
    for (const SelectableLabel &label : labels) {
        if (!label.parentId || !ids.contains(*label.parentId) || *label.parentId == label.id) print(print, label, 0);
    }
    // Labels whose parents form a cycle reach no root; they are still listed.
    for (const SelectableLabel &label : labels)
        print(print, label, 0);
    return 0;
}

} // namespace ondrel::cli
