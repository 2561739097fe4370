/*
 * Runs the identity test group as its own executable, under a QCoreApplication.
 */
#include <QCoreApplication>

int runIdentityTest(int argc, char **argv);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return runIdentityTest(argc, argv);
}
