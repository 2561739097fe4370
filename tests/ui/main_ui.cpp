#include <QApplication>
#include <QStyleFactory>

int runThemeTest(int argc, char **argv);
int runFrameTest(int argc, char **argv);
int runStartupTest(int argc, char **argv);
int runColorSchemeTest(int argc, char **argv);

// One executable for the UI module; each group reports on its own.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The program runs on Fusion everywhere; tests draw with the same style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    int failed = 0;
    for (const auto run : {runThemeTest, runFrameTest, runStartupTest, runColorSchemeTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
