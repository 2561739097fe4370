#include "ui/theme.h"

#include <QApplication>

int runThemeTest(int argc, char **argv);
int runFrameTest(int argc, char **argv);
int runStartupTest(int argc, char **argv);
int runColorSchemeTest(int argc, char **argv);

// One executable for the UI module; each group reports on its own.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Tests draw with the program's style.
    QApplication::setStyle(ondrel::ondrelStyle());
    int failed = 0;
    for (const auto run : {runThemeTest, runFrameTest, runStartupTest, runColorSchemeTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
