#include <QCoreApplication>

int runAppStateTest(int argc, char **argv);
int runStateWriterTest(int argc, char **argv);
int runQueueControllerTest(int argc, char **argv);

// One executable for the application state and its parts; each group reports on its own.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (const auto run : {runAppStateTest, runStateWriterTest, runQueueControllerTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
