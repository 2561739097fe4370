/*
 * Starts the command-line program: it takes the first argument as the command word, finds it in a
 * table of names and functions, and returns the function's result as the exit status. Process and
 * console setup run before the application object is built, and the application's names are set
 * before a command can run. A command gets the arguments after its own word and two text streams,
 * one on stdout and one on stderr. Help, version and unknown words are not in the table; they are
 * answered at the end of main.
 */
#include "account_commands.h"
#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/process_setup.h"
#include "export_command.h"
#include "queue_commands.h"
#include "scan_command.h"
#include "sensors_command.h"
#include "serve_preview_command.h"
#include "terminal.h"
#include "terminal_text.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <utility>

namespace {

// The command list is written out twice, once per language, and is not built from the table in
// main. A new command needs a table entry and a line in both texts.
QString usage(bool zh)
{
    return ondrel::tr2(zh,
                       "用法: ondrel 命令 [参数]\n"
                       "\n"
                       "命令:\n"
                       "  scan 文件夹                  识别采集文件夹并检查是否齐套\n"
                       "  login                        登录（账号和密码，或 --phone 短信验证码）\n"
                       "  logout                       退出登录并删除保存的令牌\n"
                       "  whoami                       显示账号、角色、组织、服务地址和版本检查结果\n"
                       "  labels                       列出可用标签及其 ID\n"
                       "  upload 文件夹... --label ID  检查文件夹并加入上传队列，然后上传\n"
                       "  resume [任务ID...]           继续已暂停的任务并上传\n"
                       "  pause 任务ID                 暂停一个任务\n"
                       "  remove 任务ID                从队列中移除一个任务\n"
                       "  queue                        列出当前账号的上传任务\n"
                       "  export 文件夹 --out 位置     解密导出加密的采集文件夹\n"
                       "  serve-preview 文件夹         边解密边在本机回环地址上提供加密视频，供播放器播放\n"
                       "  sensors 文件夹 [--json]      读取采集文件夹的 IMU 和音频预览数据（无需登录）\n"
                       "\n"
                       "  --version                    显示版本\n"
                       "\n"
                       "每个命令都可加 --help 查看说明；--service 地址 只接受本机（回环）地址。\n"
                       "示例: ondrel login --account collector && ondrel upload ./session1 --label 11\n",
                       "Usage: ondrel COMMAND [ARGUMENTS]\n"
                       "\n"
                       "Commands:\n"
                       "  scan FOLDER                  recognise a capture folder and check it is complete\n"
                       "  login                        sign in (account and password, or --phone with an SMS code)\n"
                       "  logout                       sign out and remove the stored token\n"
                       "  whoami                       show account, role, organization, service and version check\n"
                       "  labels                       list the labels you can upload under, with their ids\n"
                       "  upload FOLDER... --label ID  check folders, add them to the queue and upload\n"
                       "  resume [JOB_ID...]           continue paused jobs and upload\n"
                       "  pause JOB_ID                 pause one job\n"
                       "  remove JOB_ID                remove one job from the queue\n"
                       "  queue                        list the upload jobs of the signed-in account\n"
                       "  export FOLDER --out PARENT   write a decrypted copy of an encrypted capture folder\n"
                       "  serve-preview FOLDER         serve encrypted videos, decrypted, to a local video player\n"
                       "  sensors FOLDER [--json]      read the IMU and audio preview data of a folder (no sign-in)\n"
                       "\n"
                       "  --version                    show the version\n"
                       "\n"
                       "Every command explains itself with --help; --service URL takes loopback addresses only.\n"
                       "Example: ondrel login --account collector && ondrel upload ./session1 --label 11\n");
}

} // namespace

int main(int argc, char *argv[])
{
    ondrel::prepareProcess();
    ondrel::cli::prepareConsole();
    // Has to exist before `arguments()` is read and before a command starts timers or an event
    // loop. Being the first local object, it is destroyed after the streams.
    const QCoreApplication app(argc, argv);
    // The desktop program's names: they choose the profile folder, which both programs share.
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel_uploader"));
    // Both streams buffer: text ending in a plain newline character may stay in memory until a
    // flush or until main returns and destroys them. A command that calls exit() itself would lose
    // that text.
    QTextStream out(stdout);
    QTextStream err(stderr);
    const bool zh = ondrel::cli::terminalIsChinese();

    const QStringList arguments = QCoreApplication::arguments().mid(1);
    // `value(0)` gives an empty string when there are no arguments, where `at(0)` would be out of
    // range; the empty case is handled at the end.
    const QString command = arguments.value(0);
    using Command = int (*)(const QStringList &, QTextStream &, QTextStream &);
    const std::pair<const char *, Command> commands[] = {
        {"scan", ondrel::cli::runScanCommand},
        {"login", ondrel::cli::runLoginCommand},
        {"logout", ondrel::cli::runLogoutCommand},
        {"whoami", ondrel::cli::runWhoamiCommand},
        {"labels", ondrel::cli::runLabelsCommand},
        {"upload", ondrel::cli::runUploadCommand},
        {"resume", ondrel::cli::runResumeCommand},
        {"pause", ondrel::cli::runPauseCommand},
        {"remove", ondrel::cli::runRemoveCommand},
        {"queue", ondrel::cli::runQueueCommand},
        {"export", ondrel::cli::runExportCommand},
        {"sensors", ondrel::cli::runSensorsCommand},
        {"serve-preview", ondrel::cli::runServePreviewCommand},
    };
    // Names match whole and case-sensitively. For `ondrel pause 17` the list is [pause, 17] and
    // the command receives [17]. `ondrel upload --help` therefore goes to the upload command,
    // while `ondrel --help` matches no entry and falls through to the checks below.
    for (const auto &[name, run] : commands)
        if (command == QLatin1String(name)) return run(arguments.mid(1), out, err);
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        out << usage(zh);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        out << QStringLiteral("ondrel ") << ondrel::clientVersionWithCommit() << QLatin1Char('\n');
        return 0;
    }
    // Both cases write to stderr and end with 2, so a script reading stdout gets nothing; help
    // that was asked for goes to stdout with 0.
    if (command.isEmpty())
        err << usage(zh);
    else
        err << ondrel::tr2(zh, "未知命令: ", "Unknown command: ") << command << QStringLiteral("\n\n") << usage(zh);
    return 2;
}
