#include <QCoreApplication>

#include <cstring>

int runProfileLockTest(int argc, char **argv);
int runProgramTest(int argc, char **argv);
int runKeepAwakeTest(int argc, char **argv);
int runInstanceChannelTest(int argc, char **argv);
int holdProfileLockUntilKilled(const char *path);

// One executable for the host; started with "--hold-profile-lock PATH" it is the lock holder that a test kills.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--hold-profile-lock") == 0) return holdProfileLockUntilKilled(argv[2]);
    int failed = 0;
    for (const auto run : {runProfileLockTest, runInstanceChannelTest, runProgramTest, runKeepAwakeTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
