// Runs every test class of the devservice in one executable.
#include <QCoreApplication>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

std::unique_ptr<QObject> makeAuthTests();
std::unique_ptr<QObject> makeDeviceTests();
std::unique_ptr<QObject> makeUploadTests();
std::unique_ptr<QObject> makeFaultTests();
std::unique_ptr<QObject> makeDecryptionTests();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<std::function<std::unique_ptr<QObject>()>> suites{makeAuthTests, makeDeviceTests, makeUploadTests,
                                                                        makeFaultTests, makeDecryptionTests};
    int failures = 0;
    for (const auto &make : suites) {
        // Each suite is built just before it runs and destroyed before the next, so no two exist
        // at once.
        const std::unique_ptr<QObject> suite = make();
        failures += QTest::qExec(suite.get(), argc, argv);
    }
    // The sum is reduced to 0 or 1 because POSIX keeps only eight bits of an exit status: 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
