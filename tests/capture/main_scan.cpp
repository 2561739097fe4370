#include <QCoreApplication>

int runFileRolesTest(int argc, char **argv);
int runFolderScanTest(int argc, char **argv);
int runFormatTemplateTest(int argc, char **argv);
int runCompletenessTest(int argc, char **argv);
int runMetaHintsTest(int argc, char **argv);

// One executable for the scan module; each group reports on its own.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (const auto run :
         {runFileRolesTest, runFolderScanTest, runFormatTemplateTest, runCompletenessTest, runMetaHintsTest})
        failed += run(argc, argv) != 0 ? 1 : 0;
    return failed;
}
