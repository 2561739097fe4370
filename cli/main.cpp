#include "core/app_version.h"
#include "core/bilingual.h"
#include "scan_command.h"
#include "terminal_text.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

QString usage(bool zh)
{
    return ondrel::tr2(zh,
                       "用法: ondrel 命令 [参数]\n"
                       "\n"
                       "命令:\n"
                       "  scan 文件夹   识别采集文件夹并检查是否齐套（ondrel scan --help 查看参数）\n"
                       "\n"
                       "  --version     显示版本\n",
                       "Usage: ondrel COMMAND [ARGUMENTS]\n"
                       "\n"
                       "Commands:\n"
                       "  scan FOLDER   recognise a capture folder and check it is complete (see ondrel scan --help)\n"
                       "\n"
                       "  --version     show the version\n");
}

} // namespace

int main(int argc, char *argv[])
{
    const QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const bool zh = ondrel::cli::terminalIsChinese();

    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString command = arguments.value(0);
    if (command == QLatin1String("scan")) return ondrel::cli::runScanCommand(arguments.mid(1), out, err);
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        out << usage(zh);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        out << QStringLiteral("ondrel ") << ondrel::clientVersion() << QLatin1Char('\n');
        return 0;
    }
    if (command.isEmpty())
        err << usage(zh);
    else
        err << ondrel::tr2(zh, "未知命令: ", "Unknown command: ") << command << QStringLiteral("\n\n") << usage(zh);
    return 2;
}
