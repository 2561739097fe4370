#include <QCoreApplication>

int runSessionTest(int argc, char **argv);
int runVersionTest(int argc, char **argv);

// Sign-in and the version gate; each group reports on its own.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (const auto run : {runSessionTest, runVersionTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
